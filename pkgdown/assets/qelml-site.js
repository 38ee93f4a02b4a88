// The site's behaviour without anything from another host: the table of
// contents of a page, copy buttons on code blocks, and search over the
// index that tools/site.sh writes as search-index.js (a script rather than
// JSON, so that it loads from file:// too).
(function () {
  "use strict";

  function ready(fn) {
    if (document.readyState !== "loading") fn();
    else document.addEventListener("DOMContentLoaded", fn);
  }

  // The page's sections, listed in the sidebar's #toc as bootstrap-toc
  // would list them.
  function buildToc() {
    var nav = document.getElementById("toc");
    var main = document.querySelector("main");
    if (!nav || !main) return;
    var heads = main.querySelectorAll("h2[id], h3[id], .section > h2, .section > h3");
    var list = document.createElement("ul");
    list.className = "nav nav-pills flex-column";
    var count = 0;
    heads.forEach(function (h) {
      var id = h.id || (h.parentElement && h.parentElement.id);
      if (!id) return;
      var li = document.createElement("li");
      li.className = "nav-item" + (h.tagName === "H3" ? " ms-3" : "");
      var a = document.createElement("a");
      a.className = "nav-link";
      a.href = "#" + id;
      a.textContent = h.textContent.replace(/\s+/g, " ").trim();
      li.appendChild(a);
      list.appendChild(li);
      count++;
    });
    if (count) nav.appendChild(list);
    else if (nav.parentElement) nav.parentElement.classList.add("d-none");
  }

  function addCopyButtons() {
    if (!navigator.clipboard) return;
    document.querySelectorAll("pre > code").forEach(function (code) {
      var b = document.createElement("button");
      b.type = "button";
      b.className = "btn btn-light qel-copy";
      b.textContent = "Copy";
      b.addEventListener("click", function () {
        var text = code.innerText.split("\n").filter(function (l) {
          return !/^#>/.test(l);
        }).join("\n");
        navigator.clipboard.writeText(text).then(function () {
          b.textContent = "Copied";
          setTimeout(function () { b.textContent = "Copy"; }, 1500);
        }, function () {});
      });
      code.parentElement.appendChild(b);
    });
  }

  // Root of the site relative to this page, from the script's own address.
  function siteRoot() {
    var s = document.querySelector('script[src$="qelml-site.js"]');
    return s ? s.getAttribute("src").replace(/qelml-site\.js$/, "") : "";
  }

  function setupSearch() {
    var input = document.getElementById("search-input");
    var index = window.QELML_SEARCH_INDEX;
    if (!input || !index) return;
    var root = siteRoot();
    var box = document.createElement("ul");
    box.className = "qel-search-results d-none";
    input.parentElement.style.position = "relative";
    input.parentElement.appendChild(box);
    function show(q) {
      box.innerHTML = "";
      q = q.trim().toLowerCase();
      if (q.length < 2) { box.classList.add("d-none"); return; }
      var words = q.split(/\s+/);
      var hits = [];
      index.forEach(function (e) {
        var title = ((e.title || "") + " " + (e.what || "")).toLowerCase();
        var text = (e.text || "").toLowerCase();
        var score = 0;
        for (var i = 0; i < words.length; i++) {
          if (title.indexOf(words[i]) >= 0) score += 3;
          else if (text.indexOf(words[i]) >= 0) score += 1;
          else return;
        }
        hits.push({ e: e, score: score });
      });
      hits.sort(function (a, b) { return b.score - a.score; });
      hits.slice(0, 12).forEach(function (h) {
        var li = document.createElement("li");
        var a = document.createElement("a");
        a.href = root + String(h.e.path || "").replace(/^\//, "");
        a.textContent = h.e.what || h.e.title || h.e.path;
        var small = document.createElement("small");
        small.textContent = h.e.previous_headings || h.e.title || "";
        a.appendChild(small);
        li.appendChild(a);
        box.appendChild(li);
      });
      box.classList.toggle("d-none", hits.length === 0);
    }
    input.addEventListener("input", function () { show(input.value); });
    input.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter") {
        var first = box.querySelector("a");
        if (first) { ev.preventDefault(); window.location.href = first.href; }
      } else if (ev.key === "Escape") {
        box.classList.add("d-none");
      }
    });
    document.addEventListener("click", function (ev) {
      if (!box.contains(ev.target) && ev.target !== input) box.classList.add("d-none");
    });
  }

  ready(function () {
    buildToc();
    addCopyButtons();
    setupSearch();
  });
})();
