// Coalesced reloads: however many events ask for one, at most one request is in flight and one
// more is queued. Requests go out one after another, so answers arrive in the order they were
// asked for and the view never goes back to an older state.
//
//   const snapshot = coalesced(commands.snapshot, (s) => setSnapshot(s));
//   snapshot.request();  // from every event handler

export interface Coalesced {
  request(): void;
}

export function coalesced<T>(load: () => Promise<T>, apply: (value: T) => void): Coalesced {
  let in_flight = false;
  let queued = false;

  const send = () => {
    in_flight = true;
    queued = false;
    load()
      .then(apply, () => {})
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
