// A shortcut drawn as key caps: <KeyCaps keys={["⌘", "U"]} />.
export function KeyCaps({ keys }: { keys: readonly string[] }) {
  return (
    <span className="kbd-group" aria-hidden="true">
      {keys.map((key, i) => (
        <kbd key={i} className="kbd">
          {key}
        </kbd>
      ))}
    </span>
  );
}
