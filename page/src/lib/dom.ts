// Element lookup and the screen switch. Every lookup is guarded: a missing element makes the step
// that needs it do nothing, so a change of the markup degrades a feature instead of breaking the page.

export type ScreenId = "startup-screen" | "app-screen" | "diagnostics-screen";

export const SCREEN_IDS: readonly ScreenId[] = ["startup-screen", "app-screen", "diagnostics-screen"];

/** The element with this id, or null. */
export function byId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

/** Shows exactly one screen: the one with this id. The class "active" is the only record kept. */
export function showScreen(id: ScreenId): void {
  for (const screen of document.querySelectorAll(".screen")) screen.classList.remove("active");
  byId(id)?.classList.add("active");
}

/** True when the screen with this id is the visible one. */
export function isScreenActive(id: ScreenId): boolean {
  return byId(id)?.classList.contains("active") ?? false;
}

/** Adds or removes the class "hidden", which wins over every display rule of the element's classes. */
export function setHidden(element: Element | null, hidden: boolean): void {
  element?.classList.toggle("hidden", hidden);
}

/** Sets the text of the element with this id, if it exists. */
export function setText(id: string, text: string): void {
  const element = byId(id);
  if (element) element.textContent = text;
}

/** Runs the action on every click of the element with this id; a missing element is skipped. */
export function onClick(id: string, action: (event: MouseEvent) => void): void {
  byId(id)?.addEventListener("click", action);
}

/** Appends an element to the body, replacing any element that has the same id. */
export function replaceInBody(element: HTMLElement): HTMLElement {
  if (element.id) document.getElementById(element.id)?.remove();
  document.body.appendChild(element);
  return element;
}
