// What pkgdown's own scripts would do on this site, without reaching the
// network: list the page's sections under "On this page", and typeset the
// formulas with the site's copy of KaTeX: \( \) inline, \[ \] and $$ $$
// (help pages) displayed.
document.addEventListener("DOMContentLoaded", function () {
  var toc = document.querySelector("nav#toc");
  if (toc) {
    var list = document.createElement("ul");
    list.className = "nav nav-pills flex-column";
    document.querySelectorAll("main h2").forEach(function (heading) {
      var id = heading.id || heading.parentElement.id;
      if (!id || heading.hasAttribute("data-toc-skip")) return;
      var link = document.createElement("a");
      link.className = "nav-link";
      link.href = "#" + id;
      link.textContent = heading.textContent;
      var item = document.createElement("li");
      item.className = "nav-item";
      item.appendChild(link);
      list.appendChild(item);
    });
    if (list.children.length > 0) toc.appendChild(list); else toc.hidden = true;
  }
  renderMathInElement(document.body, {
    delimiters: [
      { left: "\\(", right: "\\)", display: false },
      { left: "\\[", right: "\\]", display: true },
      { left: "$$", right: "$$", display: true }
    ],
    throwOnError: false
  });
});
