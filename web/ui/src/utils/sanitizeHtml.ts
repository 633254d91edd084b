// Markup from a web service, made safe to show as markup. The text is parsed
// into an inert document (nothing in it loads or runs) and rebuilt from an
// allow-list of elements and attributes; nothing here matches markup as text.

const DROPPED_WITH_CONTENT = new Set(['script', 'iframe', 'object', 'form', 'embed', 'input']);
const KEPT = new Set(['p', 'br', 'strong', 'em', 'u', 'a', 'ul', 'ol', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'img']);
const KEPT_ATTRIBUTES: Record<string, readonly string[]> = { a: ['href'], img: ['src', 'alt'] };
const ADDRESS_ATTRIBUTES = new Set(['href', 'src']);

/** A web address, by its parsed protocol; relative or other-scheme addresses are refused. */
export function isWebAddress(value: string): boolean {
  try {
    const protocol = new URL(value.trim()).protocol.toLowerCase();
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

function copyInto(target: Node, source: Node, doc: Document): void {
  for (const child of Array.from(source.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) {
      target.appendChild(doc.createTextNode(child.textContent ?? ''));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const element = child as Element;
    const name = element.localName.toLowerCase();
    if (DROPPED_WITH_CONTENT.has(name)) continue;
    if (!KEPT.has(name)) {
      copyInto(target, element, doc);
      continue;
    }
    const copy = doc.createElement(name);
    for (const attribute of KEPT_ATTRIBUTES[name] ?? []) {
      const value = element.getAttribute(attribute);
      if (value == null) continue;
      if (ADDRESS_ATTRIBUTES.has(attribute) && !isWebAddress(value)) continue;
      copy.setAttribute(attribute, ADDRESS_ATTRIBUTES.has(attribute) ? value.trim() : value);
    }
    copyInto(copy, element, doc);
    target.appendChild(copy);
  }
}

export function sanitizeHtml(input: string | null | undefined): string {
  if (!input) return '';
  const parsed = new DOMParser().parseFromString(input, 'text/html');
  const out = document.implementation.createHTMLDocument('');
  const holder = out.createElement('div');
  copyInto(holder, parsed.body, out);
  return holder.innerHTML;
}
