// The dialogs open on the page, oldest first. The viewers are native views that lie over the page, so
// while any dialog is open the report page hides them; the newest dialog takes the keyboard.
export class ModalStack {
  open = $state<symbol[]>([]);

  readonly any = $derived(this.open.length > 0);

  push(): symbol {
    const id = Symbol('dialog');
    this.open.push(id);
    return id;
  }

  remove(id: symbol): void {
    this.open = this.open.filter((entry) => entry !== id);
  }

  isTop(id: symbol): boolean {
    return this.open.length > 0 && this.open[this.open.length - 1] === id;
  }
}
