// The page's side of the shell: transport, command wrappers and the records they carry.
export * from "./commands";
export * from "./records";
export * from "./transport";
export * from "./use_listeners";
