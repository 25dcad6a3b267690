// Page runtime: the services the reader calls on the reading page and the messages the page posts.
//
// Three concerns, all on the page's one script thread:
// - navigation and the manual-scroll observer: programmatic scrolls never move the page under the
//   person's hand; a gesture voids every navigation request issued before it, and DOM work that
//   could move content waits for the gesture to end (the idle gate);
// - DOM commands: the content root changes only through compare-and-set commands checked against
//   the receipt written on the root, applied and acknowledged in one turn;
// - task boxes, selections and annotation marks: the person's intent, posted with the versions
//   that let the reader refuse a stale answer.
// Posts go to the reader's script-message handlers and are skipped when a handler is missing, so
// the page also runs without a host (the task message alone is posted unconditionally).

// ---------------------------------------------------------------------------------------------
// Shared state

var __lirvexLineNodes = [];
var __lirvexManualScrollActive = false;
var __lirvexScrollIdleWaiters = [];
var __lirvexDeferredTailFragment = null;
var __lirvexDeferredTailLineNodes = [];
var __lirvexDeferredTailRoots = [];
var __lirvexDeferredTailDOMCommands = 0;
var __lirvexTailDOMCommitsWhileScrolling = 0;
var __lirvexManualScrollGeneration = 0;
var __lirvexAcknowledgedManualScrollGeneration = 0;
var __lirvexProgrammaticScrollFloor = 0;
var __lirvexLatestNavigationRequest = 0;
var __lirvexNextTaskMutationToken = 0;
var __lirvexAnnotationRanges = [];

document.documentElement.setAttribute('data-lirvex-content-visibility', 'off');

function __lirvexContentRoot() {
  return document.getElementById('lirvex-content');
}

function __lirvexHandler(name) {
  var handlers = window.webkit && window.webkit.messageHandlers;
  return handlers ? handlers[name] : undefined;
}

function __lirvexPost(name, message) {
  var handler = __lirvexHandler(name);
  if (handler) handler.postMessage(message);
}

// Values from the native side arrive as numbers or decimal texts; absent ones read as the empty text.
function __lirvexText(value) {
  return value === undefined || value === null ? '' : String(value);
}

function __lirvexNumberOr(value, fallback) {
  return typeof value === 'number' && !Number.isNaN(value) ? value : fallback;
}

// An element's data-line as a number; NaN without the attribute.
function __lirvexLineOf(element) {
  var text = element ? element.getAttribute('data-line') : null;
  return text === null ? NaN : Number(text);
}

function __lirvexLineOrNull(element) {
  var line = __lirvexLineOf(element);
  return Number.isNaN(line) ? null : line;
}

// The element around a node (a text node's parent), or null.
function __lirvexElementOf(node) {
  if (!node) return null;
  return node.nodeType === 1 ? node : node.parentElement;
}

function __lirvexClosestLine(node) {
  var element = __lirvexElementOf(node);
  return __lirvexLineOrNull(element ? element.closest('[data-line]') : null);
}

// FNV-1a over 32 bits of the UTF-16 code units; the native side digests the same text alike.
function __lirvexDigest(text) {
  var hash = 2166136261;
  for (var i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

function __lirvexScrollWindowTo(top) {
  window.scrollTo({ top: top, left: window.scrollX, behavior: 'instant' });
}

// An element's top measured from the document's start. offsetTop is measured from the offset
// parent, which for a table row or cell is the table, so a line inside a table would land near the
// top of the document.
function __lirvexDocumentTop(element) {
  return element.getBoundingClientRect().top + window.scrollY;
}

// ---------------------------------------------------------------------------------------------
// Line index

window.__lirvexRebuildLineIndex = function (content) {
  __lirvexLineNodes = content ? Array.prototype.slice.call(content.querySelectorAll('[data-line]')) : [];
};

// The index is in document order, and ordered by position and by line, so lookups bisect it: the
// first index whose element satisfies a predicate that is false before it and true from it on
// (the length when none does).
function __lirvexFirstIndexWhere(predicate) {
  var nodes = __lirvexLineNodes;
  var low = 0;
  var high = nodes.length - 1;
  var found = nodes.length;
  while (low <= high) {
    var middle = (low + high) >> 1;
    if (predicate(nodes[middle])) {
      found = middle;
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return found;
}

// The first block whose bottom is below the viewport's top edge, without touching the rest of the DOM.
window.__lirvexTopmostNode = function () {
  var index = __lirvexFirstIndexWhere(function (node) { return node.getBoundingClientRect().bottom > 0; });
  return index < __lirvexLineNodes.length ? __lirvexLineNodes[index] : null;
};

// The last indexed block starting at or before the line; the first block when the line lies before
// every block, so a request never leaves the page unmoved.
function __lirvexBlockForLine(line) {
  var index = __lirvexFirstIndexWhere(function (node) { return !(__lirvexLineOf(node) <= line); });
  if (index > 0) return __lirvexLineNodes[index - 1];
  return __lirvexLineNodes.length > 0 ? __lirvexLineNodes[0] : null;
}

// ---------------------------------------------------------------------------------------------
// Links, paint, theme

document.addEventListener('click', function (event) {
  if (event.defaultPrevented || event.button !== 0) return;
  var target = __lirvexElementOf(event.target);
  var link = target ? target.closest('a[href]') : null;
  if (!link) return;
  var href = link.getAttribute('href');
  // In-page anchors keep the engine's own behaviour; everything else is the reader's to open.
  if (href === '' || href.charAt(0) === '#') return;
  event.preventDefault();
  __lirvexPost('lirvexLink', { href: href });
}, true);

// The second frame proves the engine crossed a paint boundary; finishing the script proves only
// that it ran. The generation lets the reader drop a late signal for an earlier document.
window.lirvexRequestPaint = function (generation) {
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      __lirvexPost('lirvexPaint', { generation: generation, painted: true });
    });
  });
  return true;
};

window.lirvexSetTheme = function (css) {
  var style = document.getElementById('lirvex-theme');
  if (style) style.textContent = css;
};

// ---------------------------------------------------------------------------------------------
// Idle gate and manual gestures

window.__lirvexRunWhenScrollIdle = function (callback) {
  return new Promise(function attempt(resolve, reject) {
    if (__lirvexManualScrollActive) {
      __lirvexScrollIdleWaiters.push(function () { attempt(resolve, reject); });
      return;
    }
    try {
      resolve(callback());
    } catch (error) {
      reject(error);
    }
  });
};

function __lirvexDrainScrollIdleWaiters() {
  if (__lirvexManualScrollActive || __lirvexScrollIdleWaiters.length === 0) return;
  var waiters = __lirvexScrollIdleWaiters;
  __lirvexScrollIdleWaiters = [];
  waiters.forEach(function (waiter) { waiter(); });
}

var __lirvexGesture = {
  open: false,
  wheel: false,
  nativeWheel: false,
  pointer: false,
  keys: new Set(),
  wheelTimer: null,
  pointerTimer: null,
  keyTimer: null,
  diagnostics: { gestureMessages: 0, gestureAcknowledgements: 0, anchorMeasurements: 0, scrollStateMessages: 0 },
};

var __lirvexNavigationKeys = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);

function __lirvexBeginGesture() {
  var gesture = __lirvexGesture;
  if (!gesture.open) {
    gesture.open = true;
    __lirvexManualScrollGeneration += 1;
    __lirvexManualScrollActive = true;
    gesture.diagnostics.scrollStateMessages += 1;
    __lirvexPost('lirvexScroll', { manual: true, active: true, generation: __lirvexManualScrollGeneration });
  }
  // Every navigation request issued so far is void: the person now decides where the page stands.
  __lirvexProgrammaticScrollFloor = Math.max(__lirvexProgrammaticScrollFloor, __lirvexLatestNavigationRequest);
}

function __lirvexEndGestureIfIdle() {
  var gesture = __lirvexGesture;
  if (!gesture.open || gesture.wheel || gesture.nativeWheel || gesture.pointer || gesture.keys.size > 0) return;
  gesture.open = false;
  __lirvexManualScrollActive = false;
  var node = window.__lirvexTopmostNode();
  gesture.diagnostics.gestureMessages += 1;
  __lirvexPost('lirvexScroll', {
    manual: true,
    active: false,
    generation: __lirvexManualScrollGeneration,
    line: __lirvexLineOrNull(node),
    offset: node ? node.getBoundingClientRect().top : 0,
  });
  __lirvexDrainScrollIdleWaiters();
}

function __lirvexRestartTimer(name, delay, expire) {
  clearTimeout(__lirvexGesture[name]);
  __lirvexGesture[name] = setTimeout(function () {
    __lirvexGesture[name] = null;
    expire();
    __lirvexEndGestureIfIdle();
  }, delay);
}

function __lirvexStopTimer(name) {
  clearTimeout(__lirvexGesture[name]);
  __lirvexGesture[name] = null;
}

window.addEventListener('wheel', function () {
  __lirvexGesture.wheel = true;
  __lirvexRestartTimer('wheelTimer', 120, function () { __lirvexGesture.wheel = false; });
  __lirvexBeginGesture();
}, { passive: true });

window.addEventListener('pointerdown', function () {
  __lirvexGesture.pointer = true;
  // A release outside the window may never arrive.
  __lirvexRestartTimer('pointerTimer', 1000, function () { __lirvexGesture.pointer = false; });
  __lirvexBeginGesture();
}, { passive: true });

function __lirvexPointerReleased() {
  __lirvexStopTimer('pointerTimer');
  __lirvexGesture.pointer = false;
  __lirvexEndGestureIfIdle();
}
window.addEventListener('pointerup', __lirvexPointerReleased, { passive: true });
window.addEventListener('pointercancel', __lirvexPointerReleased, { passive: true });

window.addEventListener('keydown', function (event) {
  if (!__lirvexNavigationKeys.has(event.key)) return;
  __lirvexGesture.keys.add(event.key);
  __lirvexRestartTimer('keyTimer', 1000, function () { __lirvexGesture.keys.clear(); });
  __lirvexBeginGesture();
});

window.addEventListener('keyup', function (event) {
  __lirvexGesture.keys.delete(event.key);
  __lirvexEndGestureIfIdle();
});

window.addEventListener('blur', function () {
  var gesture = __lirvexGesture;
  gesture.wheel = false;
  gesture.nativeWheel = false;
  gesture.pointer = false;
  gesture.keys.clear();
  ['wheelTimer', 'pointerTimer', 'keyTimer'].forEach(__lirvexStopTimer);
  __lirvexEndGestureIfIdle();
});

// The reader's view system is the authority on the wheel's phases; the engine does not always turn
// native scrolling into page wheel events, and both share the one state machine above.
window.lirvexBeginNativeManualScroll = function () {
  __lirvexGesture.nativeWheel = true;
  __lirvexBeginGesture();
};

window.lirvexEndNativeManualScroll = function () {
  __lirvexGesture.nativeWheel = false;
  __lirvexEndGestureIfIdle();
};

window.lirvexInvalidateProgrammaticScrolls = function (floor, generation) {
  __lirvexProgrammaticScrollFloor = Math.max(__lirvexProgrammaticScrollFloor, __lirvexNumberOr(floor, 0));
  if (generation === __lirvexManualScrollGeneration) {
    __lirvexAcknowledgedManualScrollGeneration = generation;
    __lirvexGesture.diagnostics.gestureAcknowledgements += 1;
  }
};

window.__lirvexResetScrollDiagnostics = function () {
  var diagnostics = __lirvexGesture.diagnostics;
  diagnostics.gestureMessages = 0;
  diagnostics.gestureAcknowledgements = 0;
  diagnostics.anchorMeasurements = 0;
  diagnostics.scrollStateMessages = 0;
  __lirvexDeferredTailDOMCommands = 0;
  __lirvexTailDOMCommitsWhileScrolling = 0;
};

window.__lirvexScrollDiagnosticsSnapshot = function () {
  var diagnostics = __lirvexGesture.diagnostics;
  return {
    gestureMessages: diagnostics.gestureMessages,
    gestureAcknowledgements: diagnostics.gestureAcknowledgements,
    anchorMeasurements: diagnostics.anchorMeasurements,
    scrollStateMessages: diagnostics.scrollStateMessages,
    deferredTailDOMCommands: __lirvexDeferredTailDOMCommands,
    tailDOMCommitsWhileScrolling: __lirvexTailDOMCommitsWhileScrolling,
    manualScrollActive: __lirvexManualScrollActive,
  };
};

// ---------------------------------------------------------------------------------------------
// Navigation

// A token (the reader's request number; 0 or absent is none) is void when a gesture began that the
// reader has not acknowledged yet, or when it lies at or below the floor a gesture raised.
function __lirvexNavigationCancelled(token) {
  var request = __lirvexNumberOr(token, 0);
  __lirvexLatestNavigationRequest = Math.max(__lirvexLatestNavigationRequest, request);
  if (request === 0) return false;
  return __lirvexAcknowledgedManualScrollGeneration !== __lirvexManualScrollGeneration ||
    request <= __lirvexProgrammaticScrollFloor;
}

function __lirvexCancelledLanding() {
  return { landed: false, exact: false, cancelled: true };
}

window.lirvexScrollToLine = function (line, verticalOffset) {
  window.lirvexFlushContent();
  var block = __lirvexBlockForLine(Number(line));
  if (!block) return false;
  __lirvexScrollWindowTo(__lirvexDocumentTop(block) - __lirvexNumberOr(verticalOffset, 0));
  return true;
};

// Block lines mark blocks only, so without a mapped segment the page lands at the block's start
// and says so; the offset within the block and its length are accepted and not used.
window.lirvexScrollToSourcePosition = function (line, utf16OffsetInBlock, sourceBlockLength, verticalOffset, token) {
  window.lirvexFlushContent();
  if (__lirvexNavigationCancelled(token)) return __lirvexCancelledLanding();
  var block = __lirvexBlockForLine(Number(line));
  if (!block) return { landed: false, exact: false };
  __lirvexScrollWindowTo(__lirvexDocumentTop(block) - __lirvexNumberOr(verticalOffset, 0));
  return { landed: true, exact: false };
};

function __lirvexAttributeSelector(name, value) {
  return '[' + name + '="' + CSS.escape(__lirvexText(value)) + '"]';
}

// The text node holding a UTF-16 offset into an element's text, and the offset within it; an offset
// at a node's end stays in that node.
function __lirvexTextPosition(element, offset) {
  var walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (var node = walker.nextNode(); node; node = walker.nextNode()) {
    if (offset <= node.length) return { node: node, offset: offset };
    offset -= node.length;
  }
  return null;
}

window.lirvexScrollToMappedPosition = function (blockKey, segmentID, domOffset, expectedLength, expectedDigest,
  verticalOffset, token) {
  window.lirvexFlushContent();
  if (__lirvexNavigationCancelled(token)) return __lirvexCancelledLanding();
  var missed = { landed: false, exact: false };
  var content = __lirvexContentRoot();
  var block = content && content.querySelector(__lirvexAttributeSelector('data-lirvex-key', blockKey));
  var segment = block && block.querySelector(__lirvexAttributeSelector('data-lirvex-map', segmentID));
  if (!segment) return missed;
  // A segment whose text changed shows other text than the reader expects: never guess a position.
  var text = segment.textContent;
  var offset = Number(domOffset);
  var length = Number(expectedLength);
  if (text.length !== length || __lirvexDigest(text) !== Number(expectedDigest)) return missed;
  if (!(offset >= 0 && offset <= length)) return missed;
  var target = __lirvexDocumentTop(segment);
  var position = __lirvexTextPosition(segment, offset);
  if (position) {
    var range = document.createRange();
    range.setStart(position.node, position.offset);
    range.collapse(true);
    var rect = range.getBoundingClientRect();
    if (rect.height > 0) target = window.scrollY + rect.top;
  }
  __lirvexScrollWindowTo(target - __lirvexNumberOr(verticalOffset, 0));
  return { landed: true, exact: true };
};

function __lirvexHeadings() {
  var content = __lirvexContentRoot();
  return content ? Array.prototype.slice.call(content.querySelectorAll('h1, h2, h3, h4, h5, h6')) : [];
}

window.lirvexRevealHeading = function (text, exactOnly) {
  window.lirvexFlushContent();
  var wanted = __lirvexText(text);
  var headings = __lirvexHeadings();
  var trimmed = wanted.trim();
  var heading = headings.find(function (h) { return h.textContent.trim() === trimmed; });
  if (!heading && exactOnly !== true) {
    heading = headings.find(function (h) { return h.textContent.indexOf(wanted) >= 0; });
  }
  if (!heading) return null;
  __lirvexScrollWindowTo(__lirvexDocumentTop(heading));
  var line = __lirvexLineOrNull(heading);
  return line === null ? -1 : line;
};

window.lirvexTopmostLine = function () {
  return __lirvexLineOrNull(window.__lirvexTopmostNode());
};

window.lirvexVisibleContext = function () {
  var heading = null;
  __lirvexHeadings().forEach(function (h) {
    if (h.getBoundingClientRect().top <= 1) heading = h.textContent.trim();
  });
  return JSON.stringify({ line: window.lirvexTopmostLine(), heading: heading });
};

window.lirvexRectsForLines = function (start, end) {
  window.lirvexFlushContent();
  var content = __lirvexContentRoot();
  var first = Number(start);
  var last = Number(end);
  var rects = [];
  var enclosing = null;
  var enclosingLine = -Infinity;
  var rectOf = function (element) {
    var rect = element.getBoundingClientRect();
    return [rect.left, rect.top, rect.width, rect.height];
  };
  (content ? content.querySelectorAll('[data-line]') : []).forEach(function (element) {
    var line = __lirvexLineOf(element);
    if (line >= first && line <= last) rects.push(rectOf(element));
    if (line <= first && line > enclosingLine) {
      enclosing = element;
      enclosingLine = line;
    }
  });
  // A range that begins inside a block yields that block.
  if (rects.length === 0 && enclosing) rects.push(rectOf(enclosing));
  return JSON.stringify(rects);
};

// The caret at a viewport point as {node, offset}, through the standard function or the older one.
function __lirvexCaretAt(x, y) {
  if (typeof document.caretPositionFromPoint === 'function') {
    var position = document.caretPositionFromPoint(x, y);
    return position ? { node: position.offsetNode, offset: position.offset } : null;
  }
  if (typeof document.caretRangeFromPoint === 'function') {
    var range = document.caretRangeFromPoint(x, y);
    return range ? { node: range.startContainer, offset: range.startOffset } : null;
  }
  return null;
}

function __lirvexMappedSegmentAround(node, block) {
  var element = __lirvexElementOf(node);
  var segment = element ? element.closest('[data-lirvex-map]') : null;
  return segment && block.contains(segment) ? segment : null;
}

// The page only measures; whether the position maps exactly is the reader's decision.
window.lirvexCaptureVisualAnchor = function (request) {
  var asked = request || {};
  var epoch = __lirvexText(asked.webContentEpoch);
  var token = __lirvexText(asked.renderToken);
  var requestID = __lirvexText(asked.observationRequestID);
  var content = __lirvexContentRoot();
  var pageEpoch = content ? __lirvexText(content.getAttribute('data-lirvex-web-epoch')) : '';
  var pageToken = content ? __lirvexText(content.getAttribute('data-lirvex-render-token')) : '';
  if (!content || pageEpoch !== epoch || pageToken !== token) {
    return { status: 'stale', webContentEpoch: pageEpoch, renderToken: pageToken, observationRequestID: requestID };
  }
  __lirvexGesture.diagnostics.anchorMeasurements += 1;
  var block = window.__lirvexTopmostNode();
  if (!block) return { status: 'empty', webContentEpoch: epoch, renderToken: token, observationRequestID: requestID };

  var blockRect = block.getBoundingClientRect();
  var x = Math.max(1, blockRect.left + 1);
  var y = Math.min(Math.max(Math.max(blockRect.top, 0) + 1, 1), window.innerHeight - 1);
  var caret = __lirvexCaretAt(x, y);
  var segment = __lirvexMappedSegmentAround(document.elementFromPoint(x, y), block) ||
    block.querySelector('[data-lirvex-map]');
  var caretInBlock = caret !== null && block.contains(caret.node);
  if (caretInBlock) segment = __lirvexMappedSegmentAround(caret.node, block) || segment;

  var offset = 0;
  var baseline = blockRect.top;
  if (caretInBlock) {
    try {
      if (segment && segment.contains(caret.node)) {
        var before = document.createRange();
        before.setStart(segment, 0);
        before.setEnd(caret.node, caret.offset);
        offset = before.toString().length;
      }
      var at = document.createRange();
      at.setStart(caret.node, caret.offset);
      at.collapse(true);
      var caretRect = at.getBoundingClientRect();
      if (caretRect.height > 0) baseline = caretRect.top;
    } catch (error) {
      offset = 0;
      baseline = blockRect.top;
    }
  }
  var keyed = block.closest('[data-lirvex-key]');
  var segmentText = segment ? segment.textContent : null;
  return {
    status: 'observed',
    webContentEpoch: epoch,
    renderToken: token,
    observationRequestID: requestID,
    blockLine: __lirvexLineOf(block),
    domUTF16Offset: offset,
    anchorKey: keyed ? keyed.getAttribute('data-lirvex-key') : null,
    segmentID: segment ? segment.getAttribute('data-lirvex-map') : null,
    segmentUTF16Length: segment ? segmentText.length : null,
    segmentDigest: segment ? __lirvexDigest(segmentText) : null,
    viewportBaseline: baseline,
  };
};

// ---------------------------------------------------------------------------------------------
// DOM commands

// The page holds no tail of its own: the reader paces a document in byte-bounded append batches.
function __lirvexDiscardDeferredTail() {
  __lirvexDeferredTailFragment = null;
  __lirvexDeferredTailLineNodes = [];
  __lirvexDeferredTailRoots = [];
}
window.__lirvexDiscardDeferredTail = __lirvexDiscardDeferredTail;

window.lirvexDiscardDeferredTail = function () {
  __lirvexDiscardDeferredTail();
  return true;
};

window.lirvexFlushContent = function () {
  return false;
};

// The renderer writes task boxes disabled; the page makes them clickable.
function __lirvexEnableTaskBoxes(root) {
  root.querySelectorAll('li input[type="checkbox"]').forEach(function (box) { box.removeAttribute('disabled'); });
}

function __lirvexParseHTML(html) {
  var template = document.createElement('template');
  template.innerHTML = html;
  return template.content;
}

// One constant-cost test per batch spares most batches, which hold no diagram or formula, the
// lists, selectors and text walks of discovery.
var __lirvexRichPattern = /language-(?:mermaid|math|latex|tex)|\$\$/;

window.__lirvexAppendBlocks = function (content, html) {
  var fragment = __lirvexParseHTML(html);
  __lirvexEnableTaskBoxes(fragment);
  var lines = Array.prototype.slice.call(fragment.querySelectorAll('[data-line]'));
  var richRoots = __lirvexRichPattern.test(html) ? Array.prototype.slice.call(fragment.children) : [];
  content.appendChild(fragment);
  Array.prototype.push.apply(__lirvexLineNodes, lines);
  // Discovery runs on mounted content: the observer and the first-screen decision need geometry.
  richRoots.forEach(__lirvexRichDiscover);
};

function __lirvexRichReset() {
  if (typeof window.lirvexResetRichContent === 'function') window.lirvexResetRichContent();
}

function __lirvexRichDiscover(root) {
  if (typeof window.lirvexDiscoverRichContent === 'function') window.lirvexDiscoverRichContent(root);
}

function __lirvexRichRearm(root) {
  if (typeof window.__lirvexRearmRichContent === 'function') window.__lirvexRearmRichContent(root);
}

// The top-level block holding an element, or null when the element is not inside the content.
function __lirvexTopLevelBlock(content, element) {
  for (var node = element; node; node = node.parentElement) {
    if (node.parentElement === content) return node;
  }
  return null;
}

// The block the person is reading: its line and where it stands on screen before content changes.
// It is the first indexed element whose bottom lies below the viewport's top. Top-level blocks
// stack down the page, so the one holding it is found by bisecting the index on the bottom of each
// entry's top-level block; only the entries from there on are measured one by one, and a large
// document costs no more than a small one.
function __lirvexReadingAnchor(content) {
  var nodes = __lirvexLineNodes;
  var outside = false;
  var start = __lirvexFirstIndexWhere(function (node) {
    var block = __lirvexTopLevelBlock(content, node);
    if (!block) outside = true;
    return block !== null && block.getBoundingClientRect().bottom > 0;
  });
  // An index that no longer matches the content is not trusted: every line is measured instead.
  if (outside) nodes = Array.prototype.slice.call(content.querySelectorAll('[data-line]'));
  for (var i = outside ? 0 : start; i < nodes.length; i += 1) {
    var rect = nodes[i].getBoundingClientRect();
    if (rect.bottom > 0) return { element: nodes[i], line: nodes[i].getAttribute('data-line'), top: rect.top };
  }
  return null;
}

// Keeps the block the person was reading where it was on screen. A change that keeps nodes by key
// (a patch) finds the block itself while it is still there: a change above it renumbers its line,
// and the old line then names another block. A merge reuses nodes by position, so there, and for a
// block the change replaced, its line finds it.
function __lirvexRestoreReadingAnchor(content, anchor, keyedNodes) {
  if (!anchor) return;
  var element = keyedNodes && content.contains(anchor.element) ? anchor.element
    : content.querySelector(__lirvexAttributeSelector('data-line', anchor.line));
  if (!element) return;
  window.scrollBy({ top: element.getBoundingClientRect().top - anchor.top, left: 0, behavior: 'instant' });
}

function __lirvexBlockList(payload, name) {
  var blocks = JSON.parse(__lirvexText(payload));
  if (!Array.isArray(blocks)) throw new Error(name + ' payload 不是数组');
  return blocks.join('');
}

function __lirvexSet(content, command, payload) {
  var html = __lirvexBlockList(payload, 'set');
  var paintGeneration = command.paintGeneration === null || command.paintGeneration === undefined
    ? null : Number(command.paintGeneration);
  document.documentElement.setAttribute('data-lirvex-content-visibility', 'off');
  var pending = window.__lirvexCapturePendingTaskMutations(content, command);
  __lirvexDiscardDeferredTail();
  __lirvexRichReset();
  content.replaceChildren();
  __lirvexLineNodes = [];
  window.__lirvexAppendBlocks(content, html);
  window.__lirvexRestorePendingTaskMutations(content, pending, command);
  document.body.setAttribute('data-lirvex-state', 'ready');
  if (Number.isFinite(paintGeneration)) {
    // Nothing can be painted in a hidden or empty view: the commit itself is the observable end,
    // and the reader sends its own signal after publishing the acknowledgement.
    var paintable = command.waitForPaint === true && document.visibilityState !== 'hidden' &&
      window.innerWidth > 0 && window.innerHeight > 0;
    if (paintable) window.lirvexRequestPaint(paintGeneration);
  }
  return true;
}

function __lirvexAppend(content, payload) {
  if (__lirvexManualScrollActive) __lirvexTailDOMCommitsWhileScrolling += 1;
  window.__lirvexAppendBlocks(content, __lirvexBlockList(payload, 'append'));
  return true;
}

// The receipt on the content root; a diff must not lose it, so the detached copy carries it too.
var __lirvexReceiptAttributes = ['data-lirvex-web-epoch', 'data-lirvex-render-token', 'data-lirvex-phase',
  'data-lirvex-batch-ordinal', 'data-lirvex-document-id', 'data-lirvex-document-load-epoch',
  'data-lirvex-task-mutation-lifecycle-generation'];

// A live reload merged into the existing DOM, so unchanged nodes, their state and the reading
// position survive.
function __lirvexUpdate(content, command, payload) {
  __lirvexDiscardDeferredTail();
  window.lirvexFlushContent();
  __lirvexRichReset();
  var pending = window.__lirvexCapturePendingTaskMutations(content, command);
  var anchor = __lirvexReadingAnchor(content);
  var replacement = document.createElement('main');
  replacement.id = 'lirvex-content';
  __lirvexReceiptAttributes.forEach(function (name) {
    if (content.hasAttribute(name)) replacement.setAttribute(name, content.getAttribute(name));
  });
  replacement.innerHTML = __lirvexText(payload);
  window.morphdom(content, replacement);
  __lirvexEnableTaskBoxes(content);
  window.__lirvexRestorePendingTaskMutations(content, pending, command);
  __lirvexRichDiscover(content);
  window.__lirvexRebuildLineIndex(content);
  __lirvexRestoreReadingAnchor(content, anchor);
  document.body.setAttribute('data-lirvex-state', 'ready');
  return true;
}

// A structural change: descriptors give the final order and lines; unchanged blocks stay where
// they are or are moved, so open details and box states survive. Everything is planned before
// anything changes, and only what the patch changes is touched: a node already in its place is
// left alone and a line already right is not rewritten, so the engine restyles and lays out only
// the changed blocks.
function __lirvexPatch(content, command, payload) {
  var patch = JSON.parse(__lirvexText(payload));
  var descriptors = patch && Array.isArray(patch.blocks) ? patch.blocks : null;
  if (!descriptors) return false;
  // Walked without collections or per-block lists: a patch names every block of the document, and
  // what it allocates per block is paid again in garbage collection on a page this large.
  var keyed = new Map();
  for (var child = content.firstElementChild; child; child = child.nextElementSibling) {
    var key = child.getAttribute('data-lirvex-key');
    if (key !== null) keyed.set(key, child);
  }
  var plan = [];
  var planned = new Set();
  for (var i = 0; i < descriptors.length; i += 1) {
    var descriptor = descriptors[i] || {};
    var fresh = typeof descriptor.html === 'string';
    var block = fresh ? __lirvexParseHTML(descriptor.html).firstElementChild : keyed.get(__lirvexText(descriptor.key));
    // A block named twice cannot stand in two places.
    if (!block || planned.has(block)) return false;
    planned.add(block);
    // Most blocks hold no nested line; only those that do are listed.
    var nested = block.querySelector('[data-line]') ? block.querySelectorAll('[data-line]') : null;
    var count = (block.hasAttribute('data-line') ? 1 : 0) + (nested ? nested.length : 0);
    if (!Array.isArray(descriptor.lines) || count !== descriptor.lines.length) return false;
    plan.push({ block: block, html: fresh ? descriptor.html : null, nested: nested, lines: descriptor.lines });
  }
  var pending = window.__lirvexCapturePendingTaskMutations(content, command);
  var anchor = __lirvexReadingAnchor(content);
  // The line break the renderer writes after each block stays with its block and goes with it;
  // everything else the plan does not name goes.
  var dropped = false;
  for (var node = content.firstChild; node;) {
    var next = node.nextSibling;
    var lineBreak = node.nodeType === 3 && !/\S/.test(node.data);
    if (lineBreak ? dropped : !planned.has(node)) {
      content.removeChild(node);
      if (!lineBreak) dropped = true;
    } else if (!lineBreak) {
      dropped = false;
    }
    node = next;
  }
  var renumber = function (element, line) {
    var text = String(line);
    if (element.getAttribute('data-line') !== text) element.setAttribute('data-line', text);
  };
  // What is left are kept blocks in their old order: walking the plan, a block already at the
  // cursor stays and any other is inserted (or moved) there.
  var cursor = content.firstChild;
  plan.forEach(function (step) {
    while (cursor && cursor.nodeType !== 1) cursor = cursor.nextSibling;
    var first = step.block.hasAttribute('data-line') ? 1 : 0;
    if (first === 1) renumber(step.block, step.lines[0]);
    for (var n = 0; step.nested && n < step.nested.length; n += 1) renumber(step.nested[n], step.lines[first + n]);
    if (step.html !== null) __lirvexEnableTaskBoxes(step.block);
    if (step.block === cursor) {
      cursor = cursor.nextSibling;
    } else {
      content.insertBefore(step.block, cursor);
    }
  });
  window.__lirvexRestorePendingTaskMutations(content, pending, command);
  __lirvexRichReset();
  __lirvexRichRearm(content);
  plan.forEach(function (step) {
    if (step.html !== null && __lirvexRichPattern.test(step.html)) __lirvexRichDiscover(step.block);
  });
  window.__lirvexRebuildLineIndex(content);
  __lirvexRestoreReadingAnchor(content, anchor, true);
  return true;
}

// An empty expected base means the reader knows no base (the first command after it created,
// recovered or switched the page): the base check passes, every other check still holds.
function __lirvexCommandFits(content, command) {
  var token = __lirvexText(content.getAttribute('data-lirvex-render-token'));
  var ordinal = Number(content.getAttribute('data-lirvex-batch-ordinal'));
  var base = __lirvexText(command.expectedBaseToken);
  var target = __lirvexText(command.targetToken);
  var batch = Number(command.batchOrdinal);
  if (__lirvexText(command.webContentEpoch) !== __lirvexText(content.getAttribute('data-lirvex-web-epoch'))) return false;
  if (base !== '' && base !== token) return false;
  if (__lirvexText(command.commandKind) === 'append') return target === token && batch === ordinal + 1;
  return target !== token && batch === 0;
}

function __lirvexMutate(content, command, payload) {
  switch (__lirvexText(command.commandKind)) {
    case 'set': return __lirvexSet(content, command, payload);
    case 'append': return __lirvexAppend(content, payload);
    case 'update': return __lirvexUpdate(content, command, payload);
    case 'patch': return __lirvexPatch(content, command, payload);
    default: throw new Error('未知正文命令');
  }
}

function __lirvexApplyDOMCommandNow(command, payload) {
  var started = performance.now();
  var content = __lirvexContentRoot();
  var asked = command || {};
  var answer = function (status, accepted, message) {
    var ack = {
      status: status,
      webContentEpoch: __lirvexText(asked.webContentEpoch),
      targetToken: __lirvexText(asked.targetToken),
      phase: __lirvexText(asked.phase),
      mounted: __lirvexNumberOr(Number(asked.mounted), 0),
      total: __lirvexNumberOr(Number(asked.total), 0),
      batchOrdinal: __lirvexNumberOr(Number(asked.batchOrdinal), 0),
      blockCount: accepted ? __lirvexNumberOr(Number(asked.blockCount), 0) : 0,
      applyDurationMilliseconds: performance.now() - started,
      message: message,
    };
    if (content) {
      ack.currentRenderToken = __lirvexText(content.getAttribute('data-lirvex-render-token'));
      ack.currentPhase = __lirvexText(content.getAttribute('data-lirvex-phase'));
      ack.currentBatchOrdinal = Number(content.getAttribute('data-lirvex-batch-ordinal'));
    }
    return ack;
  };
  if (!command || !content) return answer('failed', false, '命令或正文根缺失');
  if (!__lirvexCommandFits(content, command)) return answer('baseMismatch', false, 'CAS 或批次顺序不匹配');
  var done;
  try {
    done = __lirvexMutate(content, command, payload);
  } catch (error) {
    var reason = error && error.message ? String(error.message) : '';
    return answer('failed', false, reason !== '' ? reason : '正文 mutation 失败');
  }
  if (done !== true) return answer('failed', false, '正文 mutation 拒绝命令');
  content.setAttribute('data-lirvex-render-token', __lirvexText(command.targetToken));
  content.setAttribute('data-lirvex-document-id', __lirvexText(command.documentID));
  content.setAttribute('data-lirvex-document-load-epoch', __lirvexText(command.documentLoadEpoch));
  content.setAttribute('data-lirvex-task-mutation-lifecycle-generation',
    __lirvexText(command.taskMutationLifecycleGeneration));
  content.setAttribute('data-lirvex-phase', __lirvexText(command.phase));
  content.setAttribute('data-lirvex-batch-ordinal', String(Number(command.batchOrdinal)));
  return answer('accepted', true, '');
}

// Appends wait while the person scrolls by hand, then run in arrival order; every other kind is
// applied in the turn that receives it.
window.lirvexApplyDOMCommand = function (command, payload) {
  if (command && __lirvexText(command.commandKind) === 'append') {
    if (__lirvexManualScrollActive) __lirvexDeferredTailDOMCommands += 1;
    return window.__lirvexRunWhenScrollIdle(function () { return __lirvexApplyDOMCommandNow(command, payload); });
  }
  return __lirvexApplyDOMCommandNow(command, payload);
};

// ---------------------------------------------------------------------------------------------
// Task boxes

// The marker of a tick in progress, as dataset keys, in the order of a captured tick's fields.
var __lirvexTaskMarkerKeys = {
  token: 'lirvexTaskMutationToken',
  documentID: 'lirvexTaskDocumentId',
  documentLoadEpoch: 'lirvexTaskDocumentLoadEpoch',
  webContentEpoch: 'lirvexTaskWebContentEpoch',
  baseRenderToken: 'lirvexTaskBaseRenderToken',
  renderToken: 'lirvexTaskRenderToken',
  anchorKey: 'lirvexTaskAnchorKey',
  line: 'lirvexTaskLine',
  lifecycleGeneration: 'lirvexTaskLifecycleGeneration',
};

function __lirvexWriteTaskMarker(box, marker) {
  Object.keys(__lirvexTaskMarkerKeys).forEach(function (field) {
    box.dataset[__lirvexTaskMarkerKeys[field]] = __lirvexText(marker[field]);
  });
}

function __lirvexReadTaskMarker(box) {
  var marker = {};
  Object.keys(__lirvexTaskMarkerKeys).forEach(function (field) {
    marker[field] = box.dataset[__lirvexTaskMarkerKeys[field]];
  });
  return marker;
}

function __lirvexRemoveTaskMarker(box) {
  Object.keys(__lirvexTaskMarkerKeys).forEach(function (field) { delete box.dataset[__lirvexTaskMarkerKeys[field]]; });
}

function __lirvexRootIdentity(content) {
  return {
    documentID: __lirvexText(content.getAttribute('data-lirvex-document-id')),
    documentLoadEpoch: __lirvexText(content.getAttribute('data-lirvex-document-load-epoch')),
    webContentEpoch: __lirvexText(content.getAttribute('data-lirvex-web-epoch')),
    renderToken: __lirvexText(content.getAttribute('data-lirvex-render-token')),
    lifecycleGeneration: __lirvexText(content.getAttribute('data-lirvex-task-mutation-lifecycle-generation')),
  };
}

function __lirvexSameTexts(left, right, fields) {
  return fields.every(function (field) { return __lirvexText(left[field]) === __lirvexText(right[field]); });
}

// The task box of a list item with its item and keyed block, or null when one of them is missing.
function __lirvexTaskBoxOf(item) {
  var block = item.closest('[data-lirvex-key]');
  var box = item.querySelector('input[type="checkbox"]');
  return block && box ? { item: item, box: box, key: block.getAttribute('data-lirvex-key') } : null;
}

// The task boxes of the list items carrying a line, in document order.
function __lirvexTaskBoxesAtLine(content, line) {
  var found = [];
  content.querySelectorAll('li[data-line]').forEach(function (item) {
    if (__lirvexLineOf(item) !== Number(line)) return;
    var task = __lirvexTaskBoxOf(item);
    if (task) found.push(task);
  });
  return found;
}

(function () {
  var content = __lirvexContentRoot();
  if (!content) return;
  // The root element is never replaced, so one listener serves every render.
  content.addEventListener('change', function (event) {
    var box = event.target;
    if (!box || box.localName !== 'input' || box.type !== 'checkbox') return;
    var item = box.closest('li[data-line]');
    var block = item ? item.closest('[data-lirvex-key]') : null;
    if (!block) {
      box.checked = !box.checked;
      return;
    }
    __lirvexNextTaskMutationToken += 1;
    var identity = __lirvexRootIdentity(content);
    var marker = {
      token: String(__lirvexNextTaskMutationToken),
      documentID: identity.documentID,
      documentLoadEpoch: identity.documentLoadEpoch,
      webContentEpoch: identity.webContentEpoch,
      baseRenderToken: identity.renderToken,
      renderToken: identity.renderToken,
      anchorKey: block.getAttribute('data-lirvex-key'),
      line: item.getAttribute('data-line'),
      lifecycleGeneration: identity.lifecycleGeneration,
    };
    __lirvexWriteTaskMarker(box, marker);
    // The reader decides; nothing is read, parsed or awaited here.
    window.webkit.messageHandlers.lirvexTask.postMessage({
      documentID: marker.documentID,
      documentLoadEpoch: marker.documentLoadEpoch,
      line: Number(marker.line),
      checked: box.checked,
      anchorKey: marker.anchorKey,
      mutationToken: marker.token,
      webContentEpoch: marker.webContentEpoch,
      baseRenderToken: marker.baseRenderToken,
    });
  });
})();

// Whether a box's marker belongs to the answer: the listed fields as texts, the line as a number.
function __lirvexMarkerMatches(box, answer, renderTokenField) {
  var marker = __lirvexReadTaskMarker(box);
  var wanted = {
    token: answer.mutationToken,
    documentID: answer.documentID,
    documentLoadEpoch: answer.documentLoadEpoch,
    webContentEpoch: answer.webContentEpoch,
    anchorKey: answer.anchorKey,
  };
  wanted[renderTokenField] = renderTokenField === 'renderToken' ? answer.renderToken : answer.baseRenderToken;
  return marker.token !== undefined && __lirvexSameTexts(marker, wanted, Object.keys(wanted)) &&
    Number(marker.line) === Number(answer.line);
}

window.lirvexResolveTaskMutation = function (resolution) {
  var content = __lirvexContentRoot();
  var answer = resolution || {};
  if (!content) return false;
  var identity = __lirvexRootIdentity(content);
  if (!__lirvexSameTexts(identity, answer, ['documentID', 'documentLoadEpoch', 'webContentEpoch', 'renderToken'])) {
    return false;
  }
  var item = Array.prototype.find.call(content.querySelectorAll('li[data-line]'), function (candidate) {
    return __lirvexLineOf(candidate) === Number(answer.line);
  });
  var task = item ? __lirvexTaskBoxOf(item) : null;
  if (!task || task.key !== __lirvexText(answer.anchorKey) || !__lirvexMarkerMatches(task.box, answer, 'renderToken')) {
    return false;
  }
  if (answer.rollback === true) task.box.checked = answer.checked === true;
  __lirvexRemoveTaskMarker(task.box);
  return true;
};

// The base render token keeps the tick's identity even after its box moved through a patch.
window.lirvexRejectTaskMutation = function (rejection) {
  var content = __lirvexContentRoot();
  var answer = rejection || {};
  if (!content) return false;
  if (!__lirvexSameTexts(__lirvexRootIdentity(content), answer, ['documentID', 'documentLoadEpoch', 'webContentEpoch'])) {
    return false;
  }
  var task = __lirvexTaskBoxesAtLine(content, answer.line).find(function (candidate) {
    return candidate.key === __lirvexText(answer.anchorKey) && __lirvexMarkerMatches(candidate.box, answer, 'baseRenderToken');
  });
  if (!task) return false;
  task.box.checked = answer.checked === true;
  __lirvexRemoveTaskMarker(task.box);
  return true;
};

// Ticks still waiting for the reader that belong to the document, epoch, lifecycle and render the
// command replaces; everything else is left to be lost with the old content.
window.__lirvexCapturePendingTaskMutations = function (root, command) {
  var pending = [];
  // Only boxes that carry a tick's marker can be pending.
  root.querySelectorAll('li[data-line] input[type="checkbox"][data-lirvex-task-mutation-token]').forEach(function (box) {
    var item = box.closest('li[data-line]');
    var block = item.closest('[data-lirvex-key]');
    var marker = __lirvexReadTaskMarker(box);
    if (!block || marker.token === undefined) return;
    var belongs = __lirvexSameTexts(marker, command, ['documentID', 'documentLoadEpoch', 'webContentEpoch']) &&
      marker.renderToken === __lirvexText(command.expectedBaseToken) &&
      marker.anchorKey === block.getAttribute('data-lirvex-key') &&
      marker.line === item.getAttribute('data-line') &&
      marker.lifecycleGeneration === __lirvexText(command.taskMutationLifecycleGeneration);
    if (!belongs) return;
    pending.push({
      checked: box.checked,
      token: marker.token,
      documentID: marker.documentID,
      documentLoadEpoch: marker.documentLoadEpoch,
      webContentEpoch: marker.webContentEpoch,
      baseRenderToken: marker.baseRenderToken,
      anchorKey: marker.anchorKey,
      line: marker.line,
      lifecycleGeneration: marker.lifecycleGeneration,
    });
  });
  return pending;
};

window.__lirvexRestorePendingTaskMutations = function (root, pending, command) {
  (pending || []).forEach(function (tick) {
    var current = __lirvexSameTexts(tick, command, ['documentID', 'documentLoadEpoch', 'webContentEpoch']) &&
      tick.lifecycleGeneration === __lirvexText(command.taskMutationLifecycleGeneration);
    if (!current) return;
    var task = __lirvexTaskBoxesAtLine(root, tick.line).find(function (candidate) { return candidate.key === tick.anchorKey; });
    if (!task) return;
    task.box.checked = tick.checked;
    var marker = Object.assign({}, tick, { renderToken: __lirvexText(command.targetToken) });
    __lirvexWriteTaskMarker(task.box, marker);
  });
};

// ---------------------------------------------------------------------------------------------
// Selection

window.lirvexSelectionReference = function () {
  var selection = window.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return null;
  var range = selection.getRangeAt(0);
  return JSON.stringify({
    text: selection.toString(),
    start: __lirvexClosestLine(range.startContainer),
    end: __lirvexClosestLine(range.endContainer),
  });
};

var __lirvexSelectionState = { timer: null, pointerDown: false, release: null, releasedAt: 0 };

function __lirvexPostSelection() {
  var selection = window.getSelection();
  var range = selection && !selection.isCollapsed && selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
  var text = range ? selection.toString() : '';
  if (!range || text.trim() === '') {
    __lirvexPost('lirvexSelection', { collapsed: true });
    return;
  }
  var rect = range.getBoundingClientRect();
  // The release point anchors the reader's verbs where the person let go.
  var release = __lirvexSelectionState.release;
  __lirvexPost('lirvexSelection', {
    collapsed: false,
    text: text,
    line: __lirvexClosestLine(range.startContainer),
    top: rect.top,
    bottom: rect.bottom,
    anchorX: release ? release.x : rect.left,
    anchorY: release ? release.y : rect.top,
  });
}

document.addEventListener('pointerdown', function () {
  __lirvexSelectionState.pointerDown = true;
  __lirvexSelectionState.release = null;
});

document.addEventListener('pointerup', function (event) {
  var state = __lirvexSelectionState;
  state.pointerDown = false;
  state.release = { x: event.clientX, y: event.clientY };
  state.releasedAt = performance.now();
  clearTimeout(state.timer);
  state.timer = null;
  __lirvexPostSelection();
});

// Selection changes never cross the bridge while the person drags; they settle first.
document.addEventListener('selectionchange', function () {
  var state = __lirvexSelectionState;
  if (state.pointerDown) return;
  // A keyboard change long after a release must not stay pinned to that release point.
  if (performance.now() - state.releasedAt > 300) state.release = null;
  clearTimeout(state.timer);
  state.timer = setTimeout(function () {
    state.timer = null;
    __lirvexPostSelection();
  }, 140);
});

// ---------------------------------------------------------------------------------------------
// Annotation marks

function __lirvexHighlightAvailable() {
  return typeof Highlight === 'function' && typeof CSS !== 'undefined' && CSS.highlights !== undefined;
}

window.lirvexClearAnnotationMarks = function () {
  __lirvexAnnotationRanges = [];
  if (typeof CSS !== 'undefined' && CSS.highlights) CSS.highlights.delete('lirvex-annotation');
};

// The indexed block with the greatest line not above the given one (the later on a tie).
function __lirvexMarkBlockForLine(line) {
  var found = null;
  var foundLine = -Infinity;
  __lirvexLineNodes.forEach(function (element) {
    var candidate = __lirvexLineOf(element);
    if (Number.isNaN(candidate) || candidate > line || candidate < foundLine) return;
    found = element;
    foundLine = candidate;
  });
  return found;
}

// A range over the first occurrence of the quote in an element's text, or null.
function __lirvexQuoteRange(element, quote) {
  if (!element || quote === '') return null;
  var walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  var spans = [];
  var text = '';
  for (var node = walker.nextNode(); node; node = walker.nextNode()) {
    spans.push({ node: node, start: text.length, end: text.length + node.length });
    text += node.nodeValue;
  }
  var start = text.indexOf(quote);
  if (start < 0) return null;
  var end = start + quote.length;
  var first = spans.findIndex(function (span) { return span.start <= start && start <= span.end; });
  var last = spans.findIndex(function (span, index) { return index >= first && span.start <= end && end <= span.end; });
  var range = document.createRange();
  range.setStart(spans[first].node, start - spans[first].start);
  range.setEnd(spans[last].node, end - spans[last].start);
  return range;
}

// Marks are a decoration of the engine's highlight registry: nothing enters the DOM and layout
// does not move. A quote that holds Markdown markup differs from the rendered text and is skipped.
window.lirvexSetAnnotationMarks = function (specs) {
  if (!__lirvexHighlightAvailable()) return -1;
  window.lirvexClearAnnotationMarks();
  var list = Array.isArray(specs) ? specs : [];
  if (list.length === 0) return 0;
  var content = __lirvexContentRoot();
  var highlight = new Highlight();
  list.forEach(function (spec) {
    var quote = __lirvexText(spec && spec.quote);
    var range = __lirvexQuoteRange(__lirvexMarkBlockForLine(Number(spec && spec.line)), quote) ||
      __lirvexQuoteRange(content, quote);
    if (!range) return;
    __lirvexAnnotationRanges.push({ id: __lirvexText(spec.id), range: range });
    highlight.add(range);
  });
  if (__lirvexAnnotationRanges.length > 0) CSS.highlights.set('lirvex-annotation', highlight);
  return __lirvexAnnotationRanges.length;
};

// Highlights take no part in hit testing, so the click point is mapped to a caret and held against
// the marks; the first that contains it wins.
document.addEventListener('click', function (event) {
  if (__lirvexAnnotationRanges.length === 0 || typeof document.caretRangeFromPoint !== 'function') return;
  var caret = document.caretRangeFromPoint(event.clientX, event.clientY);
  if (!caret) return;
  var hit = __lirvexAnnotationRanges.find(function (mark) {
    try {
      return mark.range.comparePoint(caret.startContainer, caret.startOffset) === 0;
    } catch (error) {
      return false;
    }
  });
  if (hit) __lirvexPost('lirvexAnnotation', { id: hit.id });
}, { passive: true });
