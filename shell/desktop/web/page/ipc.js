// The transport between a page shown in one of Loam's windows and the program. Commands go out
// as short POSTs numbered in the order they were made; answers and events come back on the
// desktop page's stream, which the page attaches to and which hands its messages on.
// Sets window.__LOAM__ = { invoke, callback, metadata }.
(() => {
  "use strict";
  const frame = window.frameElement;
  const label = frame && frame.dataset ? frame.dataset.label : undefined;
  const token = sessionStorage.getItem("loam.token");
  const desk = frame ? window.parent.__loamDesk : undefined;
  if (!label || !token || !desk) return;

  const headers = { "Content-Type": "application/json", "X-Loam-Token": token };
  const pending = new Map();
  const callbacks = new Map();
  let nextCall = 0;
  let nextCallback = 0;
  let lost = null;

  const fail = (text) => {
    lost = text;
    for (const { reject } of pending.values()) reject(text);
    pending.clear();
  };

  const receive = (message) => {
    if (message.t === "answer") {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.error);
    } else if (message.t === "event") {
      const fn = callbacks.get(message.handler);
      if (fn) fn(message.event);
    }
  };

  // The desktop page posts this page's messages, and says when its stream has ended. A page
  // loaded again in the same frame may still be posted its predecessor's: they name another page.
  const page = desk.attach(label, window);
  page.then(
    (id) =>
      window.addEventListener("message", (e) => {
        if (e.source !== window.parent || e.origin !== location.origin || !e.data || e.data.page !== id) return;
        if (e.data.closed) fail("The connection to Loam was closed");
        else receive(e.data.message);
      }),
    () => fail("The connection to Loam was closed"),
  );

  const invoke = (cmd, args) => {
    if (lost) return Promise.reject(lost);
    const seq = ++nextCall;
    return new Promise((resolve, reject) => {
      pending.set(seq, { resolve, reject });
      page
        .then((id) =>
          fetch("/__loam/invoke", {
            method: "POST",
            headers,
            body: JSON.stringify({ page: id, seq, cmd, args: args === undefined ? {} : args }),
          }),
        )
        .then(async (res) => {
          if (res.status !== 204) throw new Error(`${res.status} ${await res.text()}`);
        })
        .catch((e) => {
          if (!pending.has(seq)) return;
          pending.delete(seq);
          reject(String(e && e.message ? e.message : e));
        });
    });
  };

  const callback = (fn) => {
    const handle = ++nextCallback;
    callbacks.set(handle, fn);
    return handle;
  };

  Object.defineProperty(window, "__LOAM__", {
    value: Object.freeze({ invoke, callback, metadata: Object.freeze({ label }) }),
    enumerable: false,
  });
})();
