// Latest-wins requests: an answer that arrives after a newer request for the same thing is dropped.

/** Each call starts a request and gives a test that is true while no newer request started. */
export function latest_only(): () => () => boolean {
  let latest = 0;
  return () => {
    const mine = ++latest;
    return () => mine === latest;
  };
}
