// Rich content: finds diagram and formula sources in new content, puts placeholders in their place,
// asks the reader to render the ones near the viewport and places what comes back. The reader's
// scheduler deduplicates, caches and paces the work; the libraries load from the asset scheme on
// first need and run unchanged, only their configuration is fixed here.
var __lirvexRichSequence = 0;
var __lirvexRichLoads = new Map();
var __lirvexRichObserver = null;
var __lirvexMermaidInitialised = false;
var __lirvexRichMermaidURL = '@{mermaidScriptURL}';
var __lirvexRichMaximumSVGBytes = @{maximumSVGBytes};
var __lirvexRichKatexStyleURL = '@{katexStyleURL}';
var __lirvexRichKatexScriptURL = '@{katexScriptURL}';

function __lirvexPostRich(message) {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.lirvexRichContent;
  if (handler) handler.postMessage(message);
}

function __lirvexWhenIdle(callback) {
  if (typeof window.__lirvexRunWhenScrollIdle === 'function') return window.__lirvexRunWhenScrollIdle(callback);
  return callback();
}

function __lirvexIsRich(node) {
  return node && node.nodeType === 1 && node.classList.contains('lirvex-rich');
}

function __lirvexMakeRich(kind, display, source, heightEm) {
  var element = document.createElement(display ? 'div' : 'span');
  __lirvexRichSequence += 1;
  element.id = 'lirvex-rich-' + __lirvexRichSequence;
  element.classList.add('lirvex-rich', 'lirvex-rich-' + kind, display ? 'lirvex-rich-block' : 'lirvex-rich-inline');
  element.setAttribute('data-lirvex-kind', kind);
  element.setAttribute('data-lirvex-display', display ? 'true' : 'false');
  element.setAttribute('data-lirvex-state', 'waiting');
  element.setAttribute('aria-live', 'polite');
  element.setAttribute('aria-busy', 'false');
  element.__lirvexRichSource = source;
  if (display) element.style.setProperty('--lirvex-rich-height', heightEm + 'em');
  var output = document.createElement(display ? 'div' : 'span');
  output.className = 'lirvex-rich-output';
  var skeleton = document.createElement('span');
  skeleton.className = 'lirvex-rich-skeleton';
  skeleton.textContent = kind === 'mermaid' ? '正在绘制图表…' : '正在排版公式…';
  output.appendChild(skeleton);
  element.appendChild(output);
  return element;
}

function __lirvexRichOutput(element) {
  for (var child = element.firstElementChild; child; child = child.nextElementSibling) {
    if (child.classList.contains('lirvex-rich-output')) return child;
  }
  return null;
}

function __lirvexSetRichState(element, state) {
  element.setAttribute('data-lirvex-state', state);
  element.setAttribute('aria-busy', state === 'queued' ? 'true' : 'false');
}

function __lirvexDiscoverFences(root) {
  var created = [];
  var codes = root.querySelectorAll('pre > code.language-mermaid, pre > code.language-math, ' +
    'pre > code.language-latex, pre > code.language-tex');
  for (var i = 0; i < codes.length; i += 1) {
    var code = codes[i];
    var pre = code.parentElement;
    if (!pre || !pre.parentNode || pre.getAttribute('data-lirvex-rich-processed') === 'true') continue;
    pre.setAttribute('data-lirvex-rich-processed', 'true');
    var kind = code.classList.contains('language-mermaid') ? 'mermaid' : 'katex';
    var text = code.textContent;
    var lines = Math.max(1, text.split('\n').length);
    var height = kind === 'mermaid' ? Math.min(36, Math.max(10, 1.8 * lines)) : Math.min(18, Math.max(5, 1.4 * lines));
    var element = __lirvexMakeRich(kind, true, text, height);
    ['data-line', 'data-lirvex-key'].forEach(function (name) {
      if (pre.hasAttribute(name)) element.setAttribute(name, pre.getAttribute(name));
    });
    pre.parentNode.replaceChild(element, pre);
    created.push(element);
    var index = window.__lirvexLineNodes;
    // A fence of a new batch sits near the index's end.
    if (Array.isArray(index)) {
      var at = index.lastIndexOf(pre);
      if (at >= 0) index[at] = element;
    }
  }
  return created;
}

function __lirvexTextAccepted(node) {
  for (var parent = node.parentElement; parent; parent = parent.parentElement) {
    var name = parent.localName;
    if (name === 'pre' || name === 'code' || name === 'script' || name === 'style') return false;
    if (__lirvexIsRich(parent)) return false;
  }
  return true;
}

function __lirvexDiscoverFormulas(root) {
  var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  var found = [];
  for (var node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeValue.indexOf('$$') >= 0 && __lirvexTextAccepted(node)) found.push(node);
  }
  var pattern = /\$\$([\s\S]+?)\$\$/g;
  found.forEach(function (node) {
    var text = node.nodeValue;
    var pieces = [];
    var last = 0;
    var match;
    pattern.lastIndex = 0;
    while ((match = pattern.exec(text)) !== null) {
      if (match.index > last) pieces.push(document.createTextNode(text.slice(last, match.index)));
      pieces.push(__lirvexMakeRich('katex', true, match[1], 5));
      last = pattern.lastIndex;
    }
    if (pieces.length === 0) return;
    if (last < text.length) pieces.push(document.createTextNode(text.slice(last)));
    var parent = node.parentNode;
    pieces.forEach(function (piece) { parent.insertBefore(piece, node); });
    parent.removeChild(node);
  });
}

function __lirvexRichObserverInstance() {
  if (!__lirvexRichObserver) {
    __lirvexRichObserver = new IntersectionObserver(__lirvexRichIntersections, {
      root: null, rootMargin: '600px 0px', threshold: 0,
    });
  }
  return __lirvexRichObserver;
}

function __lirvexScheduleRich(element) {
  var state = element.getAttribute('data-lirvex-state');
  if (state !== 'waiting' && state !== 'cancelled') return;
  __lirvexSetRichState(element, 'queued');
  __lirvexPostRich({
    action: 'schedule',
    id: element.id,
    kind: element.getAttribute('data-lirvex-kind'),
    source: element.__lirvexRichSource,
    displayMode: element.getAttribute('data-lirvex-display') === 'true',
  });
}

function __lirvexRichIntersections(entries) {
  entries.forEach(function (entry) {
    var element = entry.target;
    var state = element.getAttribute('data-lirvex-state');
    if (entry.isIntersecting) {
      if (window.__lirvexManualScrollActive) {
        if (state !== 'waiting' && state !== 'cancelled') return;
        __lirvexSetRichState(element, 'deferred');
        __lirvexWhenIdle(function () {
          if (element.isConnected && element.getAttribute('data-lirvex-state') === 'deferred') {
            __lirvexSetRichState(element, 'waiting');
            __lirvexScheduleRich(element);
          }
        });
      } else {
        __lirvexScheduleRich(element);
      }
    } else if (state === 'queued') {
      __lirvexSetRichState(element, 'cancelled');
      __lirvexPostRich({ action: 'cancel', id: element.id });
    } else if (state === 'deferred') {
      __lirvexSetRichState(element, 'waiting');
    }
  });
}

window.lirvexDiscoverRichContent = function (root) {
  if (!root) return;
  // A fence that is itself the root (a top-level block of a new batch) is replaced by its
  // placeholder, which then lies outside the root and must still be observed.
  var outside = __lirvexDiscoverFences(root).filter(function (element) { return !root.contains(element); });
  __lirvexDiscoverFormulas(root);
  outside.forEach(__lirvexRearmRich);
  window.__lirvexRearmRichContent(root);
};

// A placeholder whose render was queued, cancelled or deferred waits again for the viewport.
function __lirvexRearmRich(element) {
  var state = element.getAttribute('data-lirvex-state');
  if (state === 'queued' || state === 'cancelled' || state === 'deferred') __lirvexSetRichState(element, 'waiting');
  if (element.getAttribute('data-lirvex-state') === 'waiting') __lirvexRichObserverInstance().observe(element);
}

// Observes again the placeholders already in the content after a reset, without looking for new
// sources: content the page kept was searched when it arrived.
window.__lirvexRearmRichContent = function (root) {
  if (__lirvexIsRich(root)) __lirvexRearmRich(root);
  root.querySelectorAll('.lirvex-rich').forEach(__lirvexRearmRich);
};

window.lirvexResetRichContent = function () {
  document.querySelectorAll('.lirvex-rich[data-lirvex-state="deferred"]').forEach(function (element) {
    __lirvexSetRichState(element, 'cancelled');
  });
  if (__lirvexRichObserver) {
    __lirvexRichObserver.disconnect();
    __lirvexRichObserver = null;
  }
  __lirvexPostRich({ action: 'cancelAll' });
};

function __lirvexLoadScript(kind, url, globalName) {
  if (window[globalName]) return Promise.resolve(window[globalName]);
  if (__lirvexRichLoads.has(kind)) return __lirvexRichLoads.get(kind);
  var loading = new Promise(function (resolve, reject) {
    var script = document.createElement('script');
    script.src = url;
    script.setAttribute('data-lirvex-library', kind);
    script.onload = function () {
      if (window[globalName]) resolve(window[globalName]);
      else reject(new Error(kind + ' 未导出'));
    };
    script.onerror = function () { reject(new Error(kind + ' 本地资源加载失败')); };
    document.head.appendChild(script);
  });
  __lirvexRichLoads.set(kind, loading);
  return loading;
}

function __lirvexLoadStyle(kind, url) {
  if (document.querySelector('link[data-lirvex-library="' + kind + '"]')) return;
  var link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = url;
  link.setAttribute('data-lirvex-library', kind);
  document.head.appendChild(link);
}

function __lirvexCheckedViewBox(svg) {
  if (new TextEncoder().encode(svg).length > __lirvexRichMaximumSVGBytes) throw new Error('SVG 超过 8 MiB 上限');
  var parsed = new DOMParser().parseFromString(svg, 'image/svg+xml');
  var root = parsed.documentElement;
  if (!root || root.localName !== 'svg' || parsed.getElementsByTagName('parsererror').length > 0) {
    throw new Error('Mermaid 未返回有效 SVG');
  }
  var numbers = (root.getAttribute('viewBox') || '').trim().split(/[\s,]+/).map(Number);
  var box = numbers.length === 4 ? { minX: numbers[0], minY: numbers[1], width: numbers[2], height: numbers[3] } : null;
  var valid = box !== null && numbers.every(Number.isFinite) && box.width > 0 && box.width <= 1000000 &&
    box.height > 0 && box.height <= 1000000 && box.width / box.height >= 0.001 && box.width / box.height <= 1000;
  if (!valid) throw new Error('Mermaid SVG viewBox 越界');
  return box;
}

async function __lirvexRenderMermaid(request) {
  var namespace = await __lirvexLoadScript('mermaid', __lirvexRichMermaidURL, '__esbuild_esm_mermaid_nm');
  var library = (namespace.mermaid && namespace.mermaid.default) || namespace.mermaid || window.mermaid || namespace;
  if (!__lirvexMermaidInitialised) {
    library.initialize({
      startOnLoad: false, securityLevel: 'strict', htmlLabels: false,
      flowchart: { htmlLabels: false }, suppressErrorRendering: true,
    });
    __lirvexMermaidInitialised = true;
  }
  var diagramID = 'lirvex-svg-' + String(request.id).replace(/[^A-Za-z0-9_-]/g, '');
  var rendered = await library.render(diagramID, String(request.source));
  var svg = rendered.svg;
  var viewBox = __lirvexCheckedViewBox(svg);
  return { html: svg, viewBox: viewBox, background: '#ffffff' };
}

async function __lirvexRenderKatex(request) {
  __lirvexLoadStyle('katex', __lirvexRichKatexStyleURL);
  var katex = await __lirvexLoadScript('katex', __lirvexRichKatexScriptURL, 'katex');
  var html = katex.renderToString(String(request.source), {
    displayMode: Boolean(request.displayMode), throwOnError: true, strict: 'error', trust: false,
    output: 'htmlAndMathml',
  });
  return { html: html, viewBox: null, background: null };
}

window.lirvexRenderRich = function (request) {
  return Promise.resolve(__lirvexWhenIdle(function () { return true; })).then(function () {
    if (request.kind === 'mermaid') return __lirvexRenderMermaid(request);
    if (request.kind === 'katex') return __lirvexRenderKatex(request);
    throw new Error('未知排版类型');
  });
};

window.lirvexApplyRichResult = function (id, html) {
  return __lirvexWhenIdle(function () {
    var element = document.getElementById(id);
    if (!__lirvexIsRich(element) || element.getAttribute('data-lirvex-state') === 'cancelled') return false;
    var output = __lirvexRichOutput(element);
    if (!output) return false;
    if (element.getAttribute('data-lirvex-kind') === 'mermaid') {
      var shadow = output.shadowRoot || output.attachShadow({ mode: 'open' });
      shadow.innerHTML = '<style>:host{display:block;inline-size:100%;block-size:100%}' +
        'svg{display:block;max-inline-size:100%;max-block-size:100%;margin:auto}</style>' + html;
    } else {
      output.innerHTML = html;
    }
    __lirvexSetRichState(element, 'ready');
    return true;
  });
};

window.lirvexFailRichResult = function (id, message) {
  return __lirvexWhenIdle(function () {
    var element = document.getElementById(id);
    if (!__lirvexIsRich(element)) return false;
    var output = __lirvexRichOutput(element);
    if (!output) return false;
    output.textContent = '无法渲染：' + message;
    __lirvexSetRichState(element, 'failed');
    return true;
  });
};
