/* Defaults for the upload widget, set before any page starts one: Chinese
   texts, glyph icons that Bootstrap 3 has, and "*.*" in allowedFileTypes
   taken as any file. */
(function ($) {
  "use strict";
  var defaults = $.fn.fileinput.defaults;
  defaults.language = "zh";
  defaults.theme = "gly";
  defaults.fileTypeSettings = $.extend({}, defaults.fileTypeSettings, {
    "*.*": function () { return true; }
  });
})(jQuery);
