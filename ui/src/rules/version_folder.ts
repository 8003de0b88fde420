// The folder name the shell gives a version's backup: "%20" becomes a space; letters, digits,
// space, ".", "_", "-" and "+" stay; anything else becomes "_"; spaces are trimmed at both ends
// and leading dots removed ("1.2 (45)" is kept under "1.2 _45_").
const KEPT = /^[ ._+\-\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]$/u;

export function version_folder_name(version: string): string {
  let kept = "";
  for (const c of version.replaceAll("%20", " ")) kept += KEPT.test(c) ? c : "_";
  return kept.trim().replace(/^\.+/, "");
}
