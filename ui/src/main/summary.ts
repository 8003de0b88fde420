// The toast that sums up an update run once it ends.
import type { FinalPhase, Tone } from "./state";

export function run_summary(
  ids: string[],
  finals: Record<string, FinalPhase>,
): { text: string; tone: Tone } | undefined {
  const count = (p: FinalPhase) => ids.filter((id) => finals[id] === p).length;
  const done = count("done");
  const handoff = count("handoff");
  const failed = count("failed");
  const parts = [
    done > 0 ? `${done} updated` : "",
    handoff > 0 ? `${handoff} to finish elsewhere` : "",
    failed > 0 ? `${failed} failed` : "",
  ].filter(Boolean);
  if (parts.length === 0) return undefined;
  return { text: parts.join(" · "), tone: failed > 0 ? "error" : "ok" };
}
