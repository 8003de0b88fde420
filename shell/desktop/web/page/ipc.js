// The transport between a page shown in one of Loam's windows and the program. Commands go out
// as short POSTs numbered in the order they were made; answers and events come back on one
// stream per page, read with fetch. Sets window.__LOAM__ = { invoke, callback, metadata }.
(() => {
  "use strict";
  const frame = window.frameElement;
  const label = frame && frame.dataset ? frame.dataset.label : undefined;
  const token = sessionStorage.getItem("loam.token");
  const readMessages = window.__loamReadMessages;
  if (!label || !token || !readMessages) return;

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

  const page = new Promise((resolve, reject) => {
    (async () => {
      const res = await fetch("/__loam/stream", { method: "POST", headers, body: JSON.stringify({ label }), cache: "no-store" });
      if (!res.ok || !res.body) throw new Error(`the stream was refused (${res.status})`);
      await readMessages(res, (message) => {
        if (message.t === "hello") resolve(message.page);
        else receive(message);
      });
    })()
      .catch((e) => reject(String(e && e.message ? e.message : e)))
      .finally(() => fail("The connection to Loam was closed"));
  });
  page.catch(() => {});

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
