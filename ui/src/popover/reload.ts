// Coalesced reloads: however many events ask for one, at most one request is in flight and one
// more is queued, and an answer is applied only when no later request's answer was applied
// before it, so a burst of events costs a bounded number of calls and the view never goes back.
//
//   const snapshot = coalesced(commands.snapshot, (s) => setSnapshot(s));
//   snapshot.request();  // from every event handler

export interface Coalesced {
  request(): void;
}

export function coalesced<T>(load: () => Promise<T>, apply: (value: T) => void): Coalesced {
  let in_flight = false;
  let queued = false;
  let sent = 0;
  let applied = 0;

  const send = () => {
    in_flight = true;
    queued = false;
    const mine = ++sent;
    load()
      .then(
        (value) => {
          if (mine > applied) {
            applied = mine;
            apply(value);
          }
        },
        () => {},
      )
      .finally(() => {
        in_flight = false;
        if (queued) send();
      });
  };

  return {
    request() {
      if (in_flight) queued = true;
      else send();
    },
  };
}
