// The shortcut key of the keyboard in use and how its shortcuts read: ⌘ on a Mac; elsewhere
// Meta belongs to the system, so Control does what ⌘ does and the labels name it.

/** Whether the keyboard in use is a Mac's. */
export function on_mac(): boolean {
  return /^(Mac|iPhone|iPad|iPod)/.test(navigator.platform);
}

/** Key caps of the shortcut key with `key`: ["⌘", "U"] on a Mac, ["Ctrl", "U"] elsewhere. */
export function command_caps(key: string): string[] {
  return [on_mac() ? "⌘" : "Ctrl", key];
}

/** The shortcut key with `key` in a text: "⌘R" on a Mac, "Ctrl+R" elsewhere. */
export function command_text(key: string): string {
  return on_mac() ? `⌘${key}` : `Ctrl+${key}`;
}
