// The desktop page's stream reader: reads a response body as lines of JSON, handing each
// message on, until the body ends. Sets window.__loamReadMessages.
(() => {
  "use strict";
  const readMessages = async (response, onMessage) => {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        if (line) onMessage(JSON.parse(line));
      }
    }
  };
  Object.defineProperty(window, "__loamReadMessages", { value: readMessages, enumerable: false });
})();
