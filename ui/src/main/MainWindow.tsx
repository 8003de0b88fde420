// The main window's view; a placeholder until the window is drawn.
export function MainView() {
  return <div className="shell" />;
}
