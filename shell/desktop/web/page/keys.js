// How a shortcut of the status menu reads on the keyboard in use: "⌘R" on a Mac, where the
// menu's shortcut key is ⌘; "Ctrl+R" elsewhere, where Control does what ⌘ does.
(() => {
  "use strict";
  const onMac = () => /^(Mac|iPhone|iPad|iPod)/.test(navigator.platform);
  window.__loamOnMac = onMac;
  const symbols = { CmdOrCtrl: "⌘", CommandOrControl: "⌘", Cmd: "⌘", Command: "⌘", Ctrl: "⌃", Control: "⌃", Alt: "⌥", Option: "⌥", Shift: "⇧" };
  const words = { CmdOrCtrl: "Ctrl", CommandOrControl: "Ctrl", Cmd: "Ctrl", Command: "Ctrl", Ctrl: "Ctrl", Control: "Ctrl", Alt: "Alt", Option: "Alt", Shift: "Shift" };

  window.__loamShortcutText = (accelerator) => {
    const parts = accelerator.split("+");
    if (onMac()) return parts.map((part) => symbols[part] || part).join("");
    return parts.map((part) => words[part] || part).join("+");
  };
})();
