// The product name drawn as one shape in the current text colour.
const BOX_WIDTH = 381.085;
const BOX_HEIGHT = 61.974;

const LETTERS =
  // L
  "M0 0H12V50H52V62H0Z" +
  // o
  "M92 40A22 22 0 1 0 136 40A22 22 0 1 0 92 40ZM103 40A11 11 0 1 0 125 40A11 11 0 1 0 103 40Z" +
  // a
  "M198 18A22 22 0 0 0 198 62H220V18ZM187 40A11 11 0 1 0 209 40A11 11 0 1 0 187 40Z" +
  // m
  "M260 62V40A30.25 22 0 0 1 320.5 40A30.25 22 0 0 1 381 40V62H370V40A19.25 11 0 0 0 331.5 40V62" +
  "H309.5V40A19.25 11 0 0 0 271 40V62Z";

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
