// The desktop page: draws what the program says (menu bar with its status item and menu,
// windows, Dock, banners) and tells it what the person does there.
(() => {
  "use strict";
  const $ = (sel) => document.querySelector(sel);
  const readMessages = window.__loamReadMessages;

  // The address carries the token in its fragment; keep it for reloads and for the windows'
  // pages, and take it out of the address bar.
  if (location.hash.length > 1) {
    sessionStorage.setItem("loam.token", location.hash.slice(1));
    history.replaceState(null, "", "/");
  }
  const token = sessionStorage.getItem("loam.token");
  const headers = { "Content-Type": "application/json", "X-Loam-Token": token || "" };

  // --- Talking to the program ----------------------------------------------------------------
  let pageId = null;
  let nextSeq = 0;
  const waiting = [];
  const send = (op, args = {}) => {
    const seq = ++nextSeq;
    const go = () =>
      fetch("/__loam/invoke", { method: "POST", headers, body: JSON.stringify({ page: pageId, seq, cmd: op, args }) }).catch(() => {});
    if (pageId === null) waiting.push(go);
    else go();
  };

  // Set once Loam said it quits.
  let quit = false;
  const gone = () => {
    $("#gone").hidden = false;
  };

  // The windows' pages share this page's stream, so a browser keeps one connection per desktop
  // page: each attaches under its window's label and is posted its messages from here.
  const windowPages = new Map(); // page id -> { label, win }
  let streamEnded = false;
  let streamOpen;
  let stream;
  const expectStream = () => {
    streamEnded = false;
    stream = new Promise((resolve) => (streamOpen = resolve));
  };
  expectStream();
  const post = (win, data) => {
    try {
      win.postMessage(data, location.origin);
    } catch {
      // A window whose page has gone.
    }
  };
  const attach = async (label, win) => {
    const desk = await stream;
    if (streamEnded) throw new Error("the stream has ended");
    const res = await fetch("/__loam/window", { method: "POST", headers, body: JSON.stringify({ desk, label }), cache: "no-store" });
    if (!res.ok) throw new Error(`the window's page was refused (${res.status})`);
    const { page } = await res.json();
    if (streamEnded) throw new Error("the stream has ended");
    for (const [id, attached] of windowPages) if (attached.label === label) windowPages.delete(id);
    windowPages.set(page, { label, win });
    return page;
  };
  Object.defineProperty(window, "__loamDesk", { value: Object.freeze({ attach }), enumerable: false });

  // Reads one stream until it ends; answers whether it opened. On a stream opened again, the
  // windows' pages load again.
  const readStream = async (again) => {
    let opened = false;
    try {
      const res = await fetch("/__loam/stream", { method: "POST", headers, body: JSON.stringify({ desk: true }), cache: "no-store" });
      if (!res.ok || !res.body) return false;
      await readMessages(res, (message) => {
        if (message.t === "hello") {
          opened = true;
          pageId = message.page;
          streamOpen(pageId);
          if (again) for (const frame of frames.values()) frame.iframe.src = frame.w.page;
          reportScreen();
          waiting.splice(0).forEach((go) => go());
        } else if (message.t === "desk") {
          receive(message.body);
        } else if (message.t === "window") {
          const to = windowPages.get(message.page);
          if (to) post(to.win, { page: message.page, message: message.message });
        }
      });
    } catch {
      // Ended as when Loam quits; told apart below.
    }
    return opened;
  };

  const endStream = () => {
    streamEnded = true;
    streamOpen(null);
    pageId = null;
    nextSeq = 0;
    for (const [page, { win }] of windowPages) post(win, { page, closed: true });
    windowPages.clear();
  };

  // A stream that ends while Loam goes on (the program cuts one this page read too slowly) is
  // opened again, as after a reload; once none opens, or Loam said it quits, Loam has gone.
  (async () => {
    for (let again = false; ; again = true) {
      const opened = await readStream(again);
      endStream();
      if (!opened || quit) break;
      expectStream();
    }
    gone();
  })();

  const reportScreen = () =>
    send("screen", { width: window.innerWidth, height: window.innerHeight, scale: window.devicePixelRatio || 1 });
  window.addEventListener("resize", reportScreen);

  // --- What the program says -----------------------------------------------------------------
  let look = { windows: [], tray: null, dock: false, menuBarHeight: 24 };
  let focused = null;

  const receive = (body) => {
    if (body.kind === "look") {
      look = body;
      draw();
    } else if (body.kind === "notify") {
      banner(body.title, body.body);
      // Shown here: the program keeps it for another desktop page no longer.
      send("shown", { id: body.id });
    } else if (body.kind === "drag") {
      startDrag(body.label);
    } else if (body.kind === "quit") {
      quit = true;
      gone();
    }
  };

  const draw = () => {
    $(".app-name").hidden = !look.dock;
    $("#dock").hidden = !look.dock;
    drawTray();
    drawWindows();
  };

  // --- Status item and its menu --------------------------------------------------------------
  const item = $("#status-item");
  const menu = $("#status-menu");
  let glyphKey = null;

  const glyphUrl = (image) => {
    const bytes = Uint8ClampedArray.from(atob(image.rgba), (c) => c.charCodeAt(0));
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.getContext("2d").putImageData(new ImageData(bytes, image.width, image.height), 0, 0);
    return canvas.toDataURL("image/png");
  };

  const drawTray = () => {
    const tray = look.tray;
    item.hidden = !tray || !tray.visible;
    if (!tray) return closeMenu();
    const glyph = item.querySelector(".status-glyph");
    if (tray.image && tray.image.rgba !== glyphKey) {
      glyphKey = tray.image.rgba;
      glyph.src = glyphUrl(tray.image);
    }
    glyph.hidden = !tray.image;
    glyph.classList.toggle("template", !!tray.template);
    item.querySelector(".status-title").textContent = tray.title || "";
    if (tray.tooltip) item.title = tray.tooltip;
    else item.removeAttribute("title");
    item.setAttribute("aria-label", tray.tooltip || "Loam");
    if (item.hidden) closeMenu();
    else if (!menu.hidden) drawMenu();
  };

  const accelText = window.__loamShortcutText;

  const drawMenu = () => {
    menu.replaceChildren();
    for (const entry of look.tray.menu) {
      if (entry.separator) {
        const line = document.createElement("div");
        line.className = "menu-separator";
        line.setAttribute("role", "separator");
        menu.append(line);
        continue;
      }
      const button = document.createElement("button");
      button.type = "button";
      button.className = "menu-item";
      button.setAttribute("role", "menuitem");
      button.disabled = !entry.enabled;
      button.dataset.id = entry.id;
      const label = document.createElement("span");
      label.className = "menu-text";
      label.textContent = entry.text;
      button.append(label);
      if (entry.accelerator) {
        const accel = document.createElement("span");
        accel.className = "menu-accel";
        accel.textContent = accelText(entry.accelerator);
        button.append(accel);
      }
      button.addEventListener("click", () => choose(entry));
      menu.append(button);
    }
    const rect = item.getBoundingClientRect();
    menu.style.left = `${Math.max(4, Math.min(rect.left, window.innerWidth - menu.offsetWidth - 4))}px`;
  };

  const openMenu = () => {
    if (!look.tray || !look.tray.menu.length) return;
    menu.hidden = false;
    item.classList.add("open");
    drawMenu();
    // An open menu takes the keys.
    menu.focus();
  };
  const closeMenu = () => {
    menu.hidden = true;
    item.classList.remove("open");
  };
  const choose = (entry) => {
    closeMenu();
    if (entry.enabled) send("menu", { id: entry.id });
  };

  const buttonName = (e) => (e.button === 2 ? "right" : e.button === 1 ? "middle" : "left");
  const itemRect = () => {
    const r = item.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  };
  item.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    send("tray", { kind: "click", button: buttonName(e), state: "down", rect: itemRect() });
  });
  item.addEventListener("pointerup", (e) => {
    send("tray", { kind: "click", button: buttonName(e), state: "up", rect: itemRect() });
    const opens = e.button === 2 || (e.button === 0 && look.tray && look.tray.menuOnLeftClick);
    if (opens) {
      if (menu.hidden) openMenu();
      else closeMenu();
    }
  });
  item.addEventListener("contextmenu", (e) => e.preventDefault());

  const keyMatches = (accel, e) => {
    const parts = accel.split("+");
    const key = parts.pop().toLowerCase();
    const cmd = parts.some((p) => /^(CmdOrCtrl|CommandOrControl|Cmd|Command)$/.test(p));
    return e.key.toLowerCase() === key && (!cmd || e.metaKey || e.ctrlKey) && e.shiftKey === parts.includes("Shift");
  };
  const menuEntry = (e) =>
    look.tray && look.tray.visible ? look.tray.menu.find((m) => m.accelerator && keyMatches(m.accelerator, e)) : undefined;
  // The open menu takes its shortcuts, also those of items it shows disabled. Answers whether
  // the key was the menu's.
  const menuKeys = (e) => {
    if (menu.hidden) return false;
    if (e.key === "Escape") {
      closeMenu();
      return true;
    }
    const entry = menuEntry(e);
    if (!entry) return false;
    e.preventDefault();
    if (entry.enabled) choose(entry);
    return true;
  };

  // Off a Mac, Control does what ⌘ does, and the menu shows Control+R for its check; a browser
  // would reload the desk on it instead. Anywhere on the desk it does what the menu says.
  const reloadKey = (e) => !window.__loamOnMac() && e.ctrlKey && !e.metaKey && !e.altKey && e.key.toLowerCase() === "r";
  const takeReloadKey = (e) => {
    e.preventDefault();
    const entry = menuEntry(e);
    if (entry && entry.enabled) choose(entry);
  };
  document.addEventListener("keydown", (e) => {
    if (!menuKeys(e) && reloadKey(e)) takeReloadKey(e);
  });
  // In a window's page the page's own shortcuts come first (the main window checks on Control+R
  // itself): the desk takes the key only when it comes back unhandled, after every listener of
  // the page has had it.
  const pageKeys = (win) => (e) => {
    if (menuKeys(e) || !reloadKey(e)) return;
    const last = (late) => {
      if (late === e && !e.defaultPrevented) takeReloadKey(e);
    };
    win.addEventListener("keydown", last, { once: true });
  };

  // --- Windows ---------------------------------------------------------------------------------
  const screen = $("#screen");
  const frames = new Map(); // label -> { el, iframe, w, shown }
  const TITLE_BAR = 28;
  // Set when the browser was resized: the next drawing brings every shown window back inside.
  let refit = false;
  window.addEventListener("resize", () => (refit = true));

  // A window's place and size inside the desk (below the menu bar, above the Dock), so its title
  // bar and controls stay in reach: shrunk to the desk down to its minimum size, then moved inside.
  const fitted = (w, titled) => {
    const top = look.menuBarHeight;
    const width = window.innerWidth;
    const height = window.innerHeight - top - (look.dock ? look.dockHeight : 0) - (titled ? TITLE_BAR : 0);
    const size = w.resizable
      ? { width: Math.max(w.minWidth || 1, Math.min(w.width, width)), height: Math.max(w.minHeight || 1, Math.min(w.height, height)) }
      : { width: w.width, height: w.height };
    return {
      ...size,
      x: Math.max(0, Math.min(w.x, width - size.width)),
      y: Math.max(top, Math.min(w.y, top + height - size.height)),
    };
  };

  const fit = ({ el, w }) => {
    const to = fitted(w, el.classList.contains("titled"));
    if (to.width !== w.width || to.height !== w.height) send("resize", { label: w.label, width: to.width, height: to.height });
    if (to.x !== w.x || to.y !== w.y) send("move", { label: w.label, x: to.x, y: to.y });
  };

  const setFocus = (label) => {
    if (label === focused) return;
    send("focus", { label });
  };

  // Clicks inside a window's page focus that window and close the menu.
  const watchPage = (label, iframe) => {
    const win = iframe.contentWindow;
    if (!win) return;
    win.addEventListener("pointerdown", () => {
      closeMenu();
      setFocus(label);
    }, true);
    win.addEventListener("keydown", pageKeys(win), true);
    win.addEventListener("mousemove", dragMove, true);
    win.addEventListener("mouseup", dragEnd, true);
  };

  const makeFrame = (w) => {
    const el = document.createElement("div");
    el.className = "window";
    el.dataset.label = w.label;
    const iframe = document.createElement("iframe");
    iframe.dataset.label = w.label;
    iframe.title = w.title || w.label;
    iframe.addEventListener("load", () => watchPage(w.label, iframe));
    if (w.decorations) {
      el.classList.add("framed");
      if (w.titleBar === "visible") {
        el.classList.add("titled");
        const bar = document.createElement("div");
        bar.className = "title-bar";
        bar.textContent = w.hiddenTitle ? "" : w.title;
        bar.addEventListener("pointerdown", (e) => startDrag(w.label, e));
        el.append(bar);
      }
      const buttons = document.createElement("div");
      buttons.className = "window-buttons";
      for (const [cls, op, name] of [["close", "close", "Close"], ["minimize", "minimize", "Minimise"], ["zoom", "zoom", "Zoom"]]) {
        const b = document.createElement("button");
        b.type = "button";
        b.className = cls;
        b.title = name;
        b.setAttribute("aria-label", name);
        b.addEventListener("click", () => send(op, { label: w.label }));
        buttons.append(b);
      }
      el.append(buttons);
      const grip = document.createElement("div");
      grip.className = "resize-grip";
      grip.addEventListener("pointerdown", (e) => startResize(w.label, grip, e));
      el.append(grip);
    } else {
      el.classList.add("frameless");
    }
    if (w.shadow) el.classList.add("shadow");
    el.append(iframe);
    iframe.src = w.page;
    screen.append(el);
    return { el, iframe, w };
  };

  const drawWindows = () => {
    const seen = new Set();
    let z = 1;
    const previousFocus = focused;
    focused = null;
    for (const w of look.windows) {
      seen.add(w.label);
      let frame = frames.get(w.label);
      if (!frame) {
        frame = makeFrame(w);
        frames.set(w.label, frame);
      }
      frame.w = w;
      const { el } = frame;
      if (!(drag && drag.label === w.label)) {
        el.style.left = `${w.x}px`;
        el.style.top = `${w.y}px`;
      }
      el.style.width = `${w.width}px`;
      el.style.height = `${w.height + (el.classList.contains("titled") ? TITLE_BAR : 0)}px`;
      el.style.background = w.transparent ? "transparent" : w.background ? w.background.slice(0, 7) : "#1e1e22";
      const shown = w.visible && !w.minimized;
      el.style.display = shown ? "" : "none";
      // A window that opens, or any shown one after the browser was resized, comes inside.
      if (shown && (!frame.shown || refit) && !(drag && drag.label === w.label)) fit(frame);
      frame.shown = shown;
      el.style.zIndex = String((w.alwaysOnTop ? 5000 : 100) + z++);
      el.classList.toggle("focused", w.focused);
      el.classList.toggle("zoomed", w.zoomed);
      const buttons = el.querySelector(".window-buttons");
      if (buttons) {
        const inset = w.buttons || { x: 12, y: 8 };
        buttons.style.left = `${inset.x}px`;
        buttons.style.top = `${inset.y}px`;
      }
      const grip = el.querySelector(".resize-grip");
      if (grip) grip.hidden = !w.resizable;
      if (w.focused) focused = w.label;
    }
    refit = false;
    for (const [label, frame] of frames) {
      if (!seen.has(label)) {
        frame.el.remove();
        frames.delete(label);
      }
    }
    if (focused && focused !== previousFocus) {
      const frame = frames.get(focused);
      if (frame && frame.iframe.contentWindow) frame.iframe.contentWindow.focus();
    }
  };

  // Pointer presses outside every window take the focus away from them; the menu bar and the
  // Dock do not take the focus.
  document.addEventListener("pointerdown", (e) => {
    if (!menu.contains(e.target) && !item.contains(e.target)) closeMenu();
    if (e.target.closest("#menubar, #status-menu, #dock, #banners")) return;
    const frame = e.target.closest(".window");
    setFocus(frame ? frame.dataset.label : null);
  }, true);

  // --- Moving and resizing ---------------------------------------------------------------------
  let drag = null;

  function startDrag(label, e) {
    const frame = frames.get(label);
    if (!frame) return;
    drag = { label, from: e ? { sx: e.screenX, sy: e.screenY, x: frame.w.x, y: frame.w.y } : null };
    frame.el.classList.add("dragging");
  }

  function dragMove(e) {
    if (!drag) return;
    const frame = frames.get(drag.label);
    if (!frame) return (drag = null);
    if (e.buttons === 0 && drag.from) return dragEnd();
    if (!drag.from) drag.from = { sx: e.screenX, sy: e.screenY, x: frame.w.x, y: frame.w.y };
    drag.x = drag.from.x + e.screenX - drag.from.sx;
    drag.y = Math.max(look.menuBarHeight, drag.from.y + e.screenY - drag.from.sy);
    frame.el.style.left = `${drag.x}px`;
    frame.el.style.top = `${drag.y}px`;
  }

  function dragEnd() {
    if (!drag) return;
    const { label, x, y } = drag;
    drag = null;
    const frame = frames.get(label);
    if (frame) frame.el.classList.remove("dragging");
    if (x !== undefined) send("move", { label, x, y });
  }

  window.addEventListener("mousemove", dragMove, true);
  window.addEventListener("mouseup", dragEnd, true);

  function startResize(label, grip, e) {
    const frame = frames.get(label);
    if (!frame) return;
    e.preventDefault();
    grip.setPointerCapture(e.pointerId);
    frame.el.classList.add("resizing");
    const from = { sx: e.screenX, sy: e.screenY, width: frame.w.width, height: frame.w.height };
    let size = null;
    const move = (m) => {
      size = {
        width: Math.max(frame.w.minWidth || 1, from.width + m.screenX - from.sx),
        height: Math.max(frame.w.minHeight || 1, from.height + m.screenY - from.sy),
      };
      frame.el.style.width = `${size.width}px`;
      frame.el.style.height = `${size.height}px`;
    };
    const up = () => {
      grip.removeEventListener("pointermove", move);
      grip.removeEventListener("pointerup", up);
      frame.el.classList.remove("resizing");
      if (size) send("resize", { label, ...size });
    };
    grip.addEventListener("pointermove", move);
    grip.addEventListener("pointerup", up);
  }

  // --- Dock and banners ------------------------------------------------------------------------
  $("#dock .dock-icon").addEventListener("click", () => send("dock"));

  const banner = (title, body) => {
    const el = document.createElement("div");
    el.className = "banner";
    el.setAttribute("role", "status");
    const icon = document.createElement("img");
    icon.src = "/__loam/loam.svg";
    icon.alt = "";
    const words = document.createElement("div");
    const t = document.createElement("div");
    t.className = "banner-title";
    t.textContent = title;
    const b = document.createElement("div");
    b.className = "banner-body";
    b.textContent = body;
    words.append(t, b);
    el.append(icon, words);
    el.addEventListener("click", () => el.remove());
    $("#banners").append(el);
    setTimeout(() => el.remove(), 8000);
  };
})();
