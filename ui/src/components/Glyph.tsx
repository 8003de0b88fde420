// Line glyphs on a 16×16 box, drawn in the current text colour. Callers that pass a class
// include "i" themselves: <UpdateIcon className="i tool-icon" />.
import type { ReactNode } from "react";

export interface GlyphProps {
  className?: string;
}

export function Glyph({ className = "i", children }: GlyphProps & { children: ReactNode }) {
  return (
    <svg
      className={className}
      viewBox="0 0 16 16"
      width="16"
      height="16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

const circle = <circle cx="8" cy="8" r="6.25" />;

export const UpdateIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    {circle}
    <path d="M8 10.75v-5.5M5.75 7.5 8 5.25l2.25 2.25" />
  </Glyph>
);

export const DoneIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    {circle}
    <path d="m5.5 8.25 1.75 1.75 3.25-3.5" />
  </Glyph>
);

export const OtherIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <circle cx="8" cy="8" r="6.25" strokeDasharray="2.2 2.7" />
  </Glyph>
);

export const IgnoreIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M1.75 8S4 3.75 8 3.75 14.25 8 14.25 8 12 12.25 8 12.25 1.75 8 1.75 8Z" />
    <circle cx="8" cy="8" r="2" />
    <path d="m2.5 13.5 11-11" />
  </Glyph>
);

export const RefreshIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M13 8a5 5 0 0 1-8.9 3.1M3 8a5 5 0 0 1 8.9-3.1" />
    <path d="M12.1 2.4v2.7H9.4M3.9 13.6v-2.7h2.7" />
  </Glyph>
);

export const SearchIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <circle cx="7" cy="7" r="4.25" />
    <path d="m10.25 10.25 3.25 3.25" />
  </Glyph>
);

export const CloseIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="m4.25 4.25 7.5 7.5m0-7.5-7.5 7.5" />
  </Glyph>
);

export const ExternalIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M12.5 9v3.5a1 1 0 0 1-1 1h-8a1 1 0 0 1-1-1v-8a1 1 0 0 1 1-1H7" />
    <path d="M9.5 2.5h4v4M13.5 2.5l-6 6" />
  </Glyph>
);

export const FolderIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M2 4.5a1 1 0 0 1 1-1h3l1.5 1.5H13a1 1 0 0 1 1 1V12a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1Z" />
  </Glyph>
);

export const RollBackIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M5.5 3.5 2.5 6.5l3 3" />
    <path d="M2.5 6.5h7a3.5 3.5 0 0 1 0 7H7" />
  </Glyph>
);

export const HistoryIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M2.75 8a5.25 5.25 0 1 0 1.54-3.71L2.5 6" />
    <path d="M2.5 2.75V6h3.25M8 5.25V8l2 1.25" />
  </Glyph>
);

export const FlagIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M3.5 14V2.5M3.5 3h8.25l-2 3 2 3H3.5" />
  </Glyph>
);

export const MoreIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <g fill="currentColor" stroke="none">
      <circle cx="3.5" cy="8" r="1.25" />
      <circle cx="8" cy="8" r="1.25" />
      <circle cx="12.5" cy="8" r="1.25" />
    </g>
  </Glyph>
);

export const WarningIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M8 2.25 14.25 13.25H1.75Z" />
    <path d="M8 6.5v3M8 11.5v.01" />
  </Glyph>
);

// Eight short rays round a small circle.
const rays = Array.from({ length: 8 }, (_, i) => {
  const a = (i * Math.PI) / 4;
  const [c, s] = [Math.cos(a), Math.sin(a)];
  const at = (r: number) => `${(8 + r * c).toFixed(2)} ${(8 + r * s).toFixed(2)}`;
  return `M${at(4.5)}L${at(6.5)}`;
}).join("");

export const SettingsIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <circle cx="8" cy="8" r="2.25" />
    <path d={rays} />
  </Glyph>
);

export const CommandIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M6 6h4v4H6ZM6 6V4.75A1.25 1.25 0 1 0 4.75 6H6m4 0h1.25A1.25 1.25 0 1 0 10 4.75V6m0 4v1.25A1.25 1.25 0 1 0 11.25 10H10m-4 0H4.75A1.25 1.25 0 1 0 6 11.25V10" />
  </Glyph>
);

/** A circle with a small cross: a failed update. */
export const FailedIcon = (p: GlyphProps) => (
  <Glyph {...p}>
    <circle cx="8" cy="8" r="6" />
    <path d="m6 6 4 4m0-4-4 4" />
  </Glyph>
);
