/* The 标准清单 page: its print button, and the print dialog at once when the
   page was opened to be printed. A file of its own, so the page's policy
   can refuse every inline script. */
(function (window, document) {
  "use strict";
  document.addEventListener("DOMContentLoaded", function () {
    var button = document.getElementById("LIST_PRINT");
    if (button) button.addEventListener("click", function () { window.print(); });
  });
  window.addEventListener("load", function () {
    if (document.body.getAttribute("data-print") === "1") window.print();
  });
})(window, document);
