/* Defaults for the upload widget, set before any page starts one: Chinese
   texts, glyph icons that Bootstrap 3 has, "*.*" in allowedFileTypes
   taken as any file, and its buttons in the page's own tab order (the
   widget puts them first). */
(function ($) {
  "use strict";
  var defaults = $.fn.fileinput.defaults;
  defaults.language = "zh";
  defaults.theme = "gly";
  defaults.tabIndexConfig = $.extend({}, defaults.tabIndexConfig, { browse: null, remove: null, upload: null });
  // The widget's own close button, named in Chinese.
  defaults.layoutTemplates = $.extend({}, defaults.layoutTemplates, {
    close: '<button type="button" class="close fileinput-remove" aria-label="关闭">\n' +
      '  <span aria-hidden="true">&times;</span>\n</button>'
  });
  defaults.fileTypeSettings = $.extend({}, defaults.fileTypeSettings, {
    "*.*": function () { return true; }
  });
})(jQuery);
