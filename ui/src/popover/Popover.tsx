// The menu-bar popover's view; a placeholder until the popover is drawn.
export function PopoverView() {
  return <div className="pop" />;
}
