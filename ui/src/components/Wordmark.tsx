// The product name drawn as one shape in the current text colour.
const BOX_WIDTH = 381.085;
const BOX_HEIGHT = 61.974;

const LETTERS =
  // L
  "M0 0H13V49H50V62H0Z" +
  // o
  "M67 39A35 23 0 1 0 137 39A35 23 0 1 0 67 39ZM80 39A22 10 0 1 0 124 39A22 10 0 1 0 80 39Z" +
  // a
  "M189 16A35 23 0 0 0 189 62H224V16ZM167 39A22 10 0 1 0 211 39A22 10 0 1 0 167 39Z" +
  // m
  "M241 62V39A35 23 0 0 1 311 39A35 23 0 0 1 381 39V62H368V39A22 10 0 0 0 324 39V62" +
  "H298V39A22 10 0 0 0 254 39V62Z";

export function Wordmark({ height = 14, className = "wordmark" }: { height?: number; className?: string }) {
  return (
    <svg
      className={className}
      viewBox={`0 0 ${BOX_WIDTH} ${BOX_HEIGHT}`}
      height={height}
      width={(height * BOX_WIDTH) / BOX_HEIGHT}
      role="img"
      aria-label="Loam"
    >
      <path d={LETTERS} fill="currentColor" fillRule="evenodd" />
    </svg>
  );
}
