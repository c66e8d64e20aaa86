/* The printable lists (标准清单, 查新记录): the print button, the print dialog
   at once when the page was opened to be printed, and 只列现行有效, which
   makes the list anew. A file of its own, so the page's policy can refuse
   every inline script. */
(function (window, document) {
  "use strict";
  document.addEventListener("DOMContentLoaded", function () {
    var button = document.getElementById("LIST_PRINT");
    if (button) button.addEventListener("click", function () { window.print(); });
    var current = document.getElementById("LIST_CURRENT");
    if (current) current.addEventListener("change", function () {
      // The list made anew is for reading: printing is asked by the button.
      var params = new URLSearchParams(window.location.search);
      params.set("current", current.checked ? "1" : "0");
      params.delete("print");
      window.location.search = params.toString();
    });
  });
  window.addEventListener("load", function () {
    if (document.body.getAttribute("data-print") === "1") window.print();
  });
})(window, document);
