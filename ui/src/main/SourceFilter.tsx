// The source filter in a list's header: a menu of the update sources with their counts.
import { useEffect, useState } from "react";
import type { Source } from "../bridge";
import { source_name, type SourceFilter as Filter } from "../rules";

const SOURCES: readonly Source[] = ["homebrew", "sparkle", "appStore", "electron", "github"];

type Props = {
  value: Filter;
  counts: Record<Filter, number>;
  onChange: (value: Filter) => void;
};

function FilterGlyph() {
  return (
    <svg className="i" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth={1.5} strokeLinecap="round" aria-hidden="true">
      <path d="M3 4.5h10M5 8h6M7 11.5h2" />
    </svg>
  );
}

function Chevron() {
  return (
    <svg className="chev" width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M2.5 4l2.5 2.5L7.5 4" />
    </svg>
  );
}

function Check({ shown }: { shown: boolean }) {
  return (
    <svg className="menu-check" width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" style={{ visibility: shown ? "visible" : "hidden" }}>
      <path d="M3.5 8.5l3 3 6-7" />
    </svg>
  );
}

export function SourceFilter({ value, counts, onChange }: Props) {
  const [open, setOpen] = useState(false);

  useEffect(() => {
    if (!open) return;
    const on_key = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, [open]);

  const choose = (v: Filter) => {
    setOpen(false);
    onChange(v);
  };
  const chosen = value !== "all";
  const items: { key: Filter; label: string; count: number }[] = [
    { key: "all", label: "All sources", count: counts.all },
    ...SOURCES.map((src) => ({ key: src, label: source_name(src), count: counts[src] })),
  ];

  return (
    <div className="filter-menu">
      <button
        type="button"
        className={chosen ? "filter-button active" : "filter-button"}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <FilterGlyph />
        {value !== "all" ? <span className={`src src-${value}`}>{source_name(value)}</span> : "Filter"}
        <Chevron />
      </button>
      {open && (
        <>
          <div className="menu-scrim" role="presentation" onClick={() => setOpen(false)} />
          <div className="menu" role="menu" aria-label="Filter by source">
            <div className="menu-label">Source</div>
            {items.map((item) => {
              const checked = item.key === value;
              return (
                <button
                  key={item.key}
                  type="button"
                  role="menuitemradio"
                  aria-checked={checked}
                  className="menu-row"
                  disabled={item.key !== "all" && item.count === 0 && !checked}
                  onClick={() => choose(item.key)}
                >
                  {item.key === "all" ? (
                    <span>{item.label}</span>
                  ) : (
                    <span className={`src src-${item.key}`}>{item.label}</span>
                  )}
                  <span className="menu-count">{item.count}</span>
                  <Check shown={checked} />
                </button>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}
