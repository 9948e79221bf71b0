/**
 * The page never shows the web view's own context menu, except over text entry: an editable element,
 * or anything inside an input or a text area.
 */
export function blockContextMenu(event: Event): void {
  const target = event.target;
  if (target instanceof Element) {
    if (target instanceof HTMLElement && target.isContentEditable) return;
    if (target.closest('input, textarea')) return;
  }
  event.preventDefault();
}
