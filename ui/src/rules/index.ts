// The rules every view shares: pure functions of the shell's records (and the legacy merge).
export * from "./legacy_prefs";
export * from "./report";
export * from "./rows";
