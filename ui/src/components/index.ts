// The drawing components every view uses.
export * from "./AppIcon";
export * from "./Glyph";
export * from "./KeyCaps";
export * from "./StatusIcon";
export * from "./Wordmark";
export * from "./status_reason";
