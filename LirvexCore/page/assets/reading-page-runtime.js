// Page runtime: the state and services the rest of the page builds on. The theme switch replaces
// only the text of the theme style element, so no node of the document moves; the idle gate holds
// DOM work back while a manual gesture is open and runs it when the gesture ends.
var __lirvexLineNodes = [];
var __lirvexManualScrollActive = false;
var __lirvexScrollIdleWaiters = [];

window.lirvexSetTheme = function (css) {
  var style = document.getElementById('lirvex-theme');
  if (style) style.textContent = css;
};

window.__lirvexRunWhenScrollIdle = function (callback) {
  return new Promise(function attempt(resolve, reject) {
    if (window.__lirvexManualScrollActive) {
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

// Runs the queued waiters once no gesture is open; a waiter that finds a new gesture queues again.
window.__lirvexDrainScrollIdleWaiters = function () {
  if (window.__lirvexManualScrollActive || __lirvexScrollIdleWaiters.length === 0) return;
  var waiters = __lirvexScrollIdleWaiters;
  __lirvexScrollIdleWaiters = [];
  waiters.forEach(function (waiter) { waiter(); });
};
