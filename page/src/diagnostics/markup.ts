// Writing a card's markup with as little change to the document as the new markup allows. The
// screen redraws every 3 seconds while it is shown, and most reports repeat the previous one up
// to a few numbers (a log that grew, the time of the last integrations check). Rewriting a whole
// card would make the web view lay out and paint it again each time, which costs far more than the
// report itself; so markup of the same shape only has its changed texts and attributes patched,
// and the elements (with the handlers attached to them) stay. A container whose content was
// replaced by someone else (a panel drawing itself, say) is compared like any other content.
//
// An element's id is part of its shape: the id names the control (a button's action is attached
// to it by id when the card is built), so an element is kept only as the same control. When
// controls trade places (storage tiles sorted by size, say) the markup is rebuilt, and with it the
// handlers, so that a button never keeps the action of the control that stood there before.

function sameShape(current: Node, next: Node): boolean {
  if (current.nodeType !== next.nodeType || current.nodeName !== next.nodeName) return false;
  if (current instanceof Element && next instanceof Element && current.id !== next.id) return false;
  if (current.childNodes.length !== next.childNodes.length) return false;
  for (let index = 0; index < current.childNodes.length; index++) {
    if (!sameShape(current.childNodes[index]!, next.childNodes[index]!)) return false;
  }
  return true;
}

function patch(current: Node, next: Node): void {
  if (current.nodeType === Node.TEXT_NODE || current.nodeType === Node.COMMENT_NODE) {
    if (current.nodeValue !== next.nodeValue) current.nodeValue = next.nodeValue;
    return;
  }
  if (current instanceof Element && next instanceof Element) {
    for (const name of current.getAttributeNames()) {
      if (!next.hasAttribute(name)) current.removeAttribute(name);
    }
    for (const name of next.getAttributeNames()) {
      const value = next.getAttribute(name)!;
      if (current.getAttribute(name) !== value) current.setAttribute(name, value);
    }
    // A form control's live state is its property, not its attribute.
    if (current instanceof HTMLInputElement && next instanceof HTMLInputElement) {
      if (current.checked !== next.defaultChecked) current.checked = next.defaultChecked;
    }
  }
  for (let index = 0; index < current.childNodes.length; index++) patch(current.childNodes[index]!, next.childNodes[index]!);
}

/**
 * Gives the element this markup. Returns true when it had to be rebuilt (new elements, so new
 * handlers are needed), false when the old elements were kept, patched or untouched.
 */
export function replaceMarkup(element: Element, html: string): boolean {
  const template = document.createElement("template");
  template.innerHTML = html;
  const next = template.content;
  if (element.childNodes.length === next.childNodes.length && element.childNodes.length > 0) {
    let same = true;
    for (let index = 0; index < next.childNodes.length && same; index++) {
      same = sameShape(element.childNodes[index]!, next.childNodes[index]!);
    }
    if (same) {
      for (let index = 0; index < next.childNodes.length; index++) patch(element.childNodes[index]!, next.childNodes[index]!);
      return false;
    }
  }
  if (element.childNodes.length === 0 && next.childNodes.length === 0) return false;
  element.replaceChildren(next);
  return true;
}
