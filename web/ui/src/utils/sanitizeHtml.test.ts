import { describe, expect, it } from 'vitest';
import { isWebAddress, sanitizeHtml } from './sanitizeHtml';

describe('cleaning service markup', () => {
  it.each([
    ['empty input', '', ''],
    ['plain allowed markup', '<p>One <strong>two</strong> <em>three</em><br><u>u</u></p>', '<p>One <strong>two</strong> <em>three</em><br><u>u</u></p>'],
    ['a script with its content', '<p>a</p><script>alert(1)</script><p>b</p>', '<p>a</p><p>b</p>'],
    ['an iframe, an object and a form with their content', '<iframe src="https://x">in</iframe><object>o</object><form><b>f</b></form>ok', 'ok'],
    ['embed and input tags', 'a<embed src="x.swf">b<input value="v">c', 'abc'],
    ['an unknown element keeps its text', '<div class="x"><span style="color:red">text</span></div>', 'text'],
    ['event attributes on an image', '<img src="https://i.example/a.png" onerror="alert(1)" alt="A">', '<img src="https://i.example/a.png" alt="A">'],
    ['an image with a script address', '<img src="javascript:alert(1)" alt="x">', '<img alt="x">'],
    ['a javascript link keeps its text', '<a href="javascript:alert(1)">click</a>', '<a>click</a>'],
    ['a link hidden behind case and white space', '<a href=" JaVaScRiPt:alert(1)">c</a>', '<a>c</a>'],
    ['a link with an entity-encoded scheme', '<a href="jav&#x61;script:alert(1)">c</a>', '<a>c</a>'],
    ['a link with a control character in the scheme', '<a href="java\tscript:alert(1)">c</a>', '<a>c</a>'],
    ['a data link', '<a href="data:text/html,<script>alert(1)</script>">d</a>', '<a>d</a>'],
    ['a relative link', '<a href="/local">r</a>', '<a>r</a>'],
    ['a web link, upper-case scheme, trimmed', '<a href=" HTTPS://example.org/x " title="t" onclick="x()">w</a>', '<a href="HTTPS://example.org/x">w</a>'],
    ['style and class on kept elements', '<p style="x" class="c" id="i">p</p>', '<p>p</p>'],
    ['text that looks like markup stays text', '&lt;script&gt;alert(1)&lt;/script&gt;', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['lists, headings and quotes', '<h2>H</h2><ul><li>a</li></ul><ol><li>b</li></ol><blockquote>q</blockquote>', '<h2>H</h2><ul><li>a</li></ul><ol><li>b</li></ol><blockquote>q</blockquote>'],
  ])('%s', (_, input, expected) => {
    expect(sanitizeHtml(input)).toBe(expected);
  });

  // However the parser reads these, what comes out holds nothing that can run.
  it.each([
    ['mixed event attributes and schemes', '<p onclick="x"><img src=x onerror=alert(1)><scRipt>bad()</scRipt><a href="vbscript:x" onmouseover="y">t</a></p>'],
    ['a script split across a comment', '<scr<!-- -->ipt>alert(1)</script>x'],
    ['an svg with a script inside', '<svg><script>alert(1)</script><a href="javascript:x">s</a></svg>'],
    ['a math element with a link', '<math><mtext><a href="javascript:x">m</a></mtext></math>'],
    ['an unclosed script', '<p>a<script>alert(1)'],
    ['a nested form', '<form><form><input onfocus=alert(1) autofocus></form></form>t'],
    ['a style element breaking out', '<style></style><img src=x onerror=alert(1)>'],
  ])('%s comes out harmless', (_, hostile) => {
    const holder = document.createElement('div');
    holder.innerHTML = sanitizeHtml(hostile);
    expect(holder.querySelectorAll('script, iframe, object, form, embed, input, svg, math, style').length).toBe(0);
    for (const element of Array.from(holder.querySelectorAll('*'))) {
      expect(['p', 'br', 'strong', 'em', 'u', 'a', 'ul', 'ol', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'img']).toContain(element.localName);
      for (const attribute of Array.from(element.attributes)) {
        expect(['href', 'src', 'alt']).toContain(attribute.name);
        if (attribute.name !== 'alt') expect(isWebAddress(attribute.value)).toBe(true);
      }
    }
  });

  it.each([
    ['http://a.b', true],
    ['https://a.b/c?d', true],
    ['  https://a.b  ', true],
    ['ftp://a.b', false],
    ['mailto:a@b', false],
    ['//a.b', false],
    ['', false],
  ])('%s is a web address: %s', (value, expected) => {
    expect(isWebAddress(value)).toBe(expected);
  });
});
