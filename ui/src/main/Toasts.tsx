// The toasts in the window's lower left corner, oldest first.
import type { Toast } from "./state";

export function Toasts({ toasts }: { toasts: Toast[] }) {
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast t-${t.tone}`}>
          {t.text}
        </div>
      ))}
    </div>
  );
}
