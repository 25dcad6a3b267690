(function () {
  var latin = document.getElementById('cv-latin');
  var cjk = document.getElementById('cv-cjk');
  var size = document.getElementById('cv-size');
  var lh = document.getElementById('cv-lh');
  var sizeOut = document.getElementById('cv-size-o');
  var lhOut = document.getElementById('cv-lh-o');
  var italicNote = document.getElementById('italic-note');
  var opszBlock = document.getElementById('opsz-block');
  var NO_ITALIC = @{NO_ITALIC};
  var HAS_OPSZ = @{HAS_OPSZ};

  function sample(family, synthetic) {
    var span = document.createElement('span');
    span.style.fontFamily = '"' + family + '"';
    span.style.fontStyle = 'italic';
    span.textContent = synthetic ? ' The quick brown fox（浏览器合成斜体）' : ' The quick brown fox（真斜体）';
    return span;
  }

  function apply() {
    var l = latin.value;
    var c = cjk.value;
    var generic = l === 'Source Serif 4' ? 'serif' : 'sans-serif';
    var root = document.documentElement.style;
    root.setProperty('--canvas-stack', '"' + l + '", "' + c + '", ' + generic);
    root.setProperty('--cv-size', size.value + 'px');
    root.setProperty('--cv-lh', lh.value);
    sizeOut.textContent = size.value + 'px';
    lhOut.textContent = Number(lh.value).toFixed(2);
    opszBlock.hidden = HAS_OPSZ.indexOf(l) < 0;
    italicNote.textContent = '';
    if (NO_ITALIC.indexOf(l) >= 0) {
      italicNote.appendChild(document.createTextNode(
        '⚠ ' + l + ' 没有斜体：强调会退回浏览器合成的倾斜（见右侧样例）。换强调方式（字重 500、降饱和或染色）得和字体一起定。'));
      italicNote.appendChild(sample(l, true));
    } else {
      italicNote.appendChild(document.createTextNode(l + ' 有真斜体：'));
      italicNote.appendChild(sample(l, false));
    }
    italicNote.hidden = false;
  }

  [latin, cjk, size, lh].forEach(function (control) {
    control.addEventListener('input', apply);
    control.addEventListener('change', apply);
  });
  apply();
})();
