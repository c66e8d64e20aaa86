/* Norvaly page runtime: sends control events to the server and applies the
   replies (changed properties, re-rendered controls, message boxes, alerts,
   page changes). Needs jQuery and Bootstrap. */
(function ($, window, document) {
  "use strict";

  var iwbs = window.iwbs = window.iwbs || {};
  var busy = 0;

  function byId(id) { return document.getElementById(id); }

  function inputValues() {
    var values = {};
    $("[data-iw-input]").each(function () {
      if (this.id) values[this.id] = this.type === "checkbox" ? (this.checked ? "1" : "0") : $(this).val();
    });
    return values;
  }

  function lockPage(on) {
    var overlay = byId("IW_LOCK");
    if (!overlay) {
      overlay = $('<div id="IW_LOCK" class="iw-lock"><div class="iw-spinner"></div></div>').appendTo(document.body)[0];
    }
    overlay.style.display = on ? "block" : "none";
  }

  /* The framework's message box: a modal with the text and one button. */
  iwbs.showMessage = function (text) {
    var box = $("#IW_MSGBOX");
    if (!box.length) {
      box = $('<div class="modal fade" id="IW_MSGBOX" tabindex="-1" role="dialog" aria-modal="true" ' +
        'aria-labelledby="IW_MSGBOX_TITLE" aria-describedby="IW_MSGBOX_TEXT">' +
        '<div class="modal-dialog" role="document"><div class="modal-content">' +
        '<div class="modal-header"><h4 class="modal-title" id="IW_MSGBOX_TITLE"></h4></div>' +
        '<div class="modal-body"><p class="iw-message-text" id="IW_MSGBOX_TEXT"></p></div>' +
        '<div class="modal-footer"><button type="button" class="btn btn-primary" data-dismiss="modal">确定</button></div>' +
        "</div></div></div>").appendTo(document.body);
    }
    var queue = box.data("queue") || [];
    if (!queue.length) box.data("returnFocus", focusPlace());
    queue.push(String(text));
    box.data("queue", queue);
    if (queue.length === 1) showNext(box);
  };

  function showNext(box) {
    var queue = box.data("queue");
    if (!queue.length) { keepFocus(box.data("returnFocus")); return; }
    box.find(".modal-title").text(document.title);
    box.find(".iw-message-text").text(queue[0]);
    box.off("hidden.bs.modal").on("hidden.bs.modal", function () {
      queue.shift();
      showNext(box);
    });
    box.modal({ backdrop: "static", keyboard: true, show: true });
  }

  function applyOp(op) {
    var el = op.id ? byId(op.id) : null;
    switch (op.op) {
      case "show": if (el) el.style.display = op.v ? "" : "none"; break;
      case "enable": if (el) el.disabled = !op.v; break;
      case "readonly": if (el) el.readOnly = !!op.v; break;
      case "value": if (el) $(el).val(op.v); break;
      case "text": if (el) el.textContent = op.v; break;
      case "replace": if (el) { $(el).replaceWith(op.html); fadeInAlerts(); } break;
      case "append": $(op.parent ? byId(op.parent) : document.body).append(op.html); fadeInAlerts(); break;
      case "remove": if (el) $(el).remove(); break;
      case "current": if (el) markCurrentRow(el, op.row); break;
    }
  }

  function fadeInAlerts() {
    setTimeout(function () { $("[data-iw-alert]").not(".in").addClass("in"); }, 20);
  }

  function applyReply(reply) {
    if (reply.expired) { window.location.href = "/$/expired"; return; }
    if (reply.reload) { window.location.href = "/"; return; }
    var place = focusPlace();
    (reply.ops || []).forEach(applyOp);
    keepFocus(place);
    (reply.messages || []).forEach(iwbs.showMessage);
    if (reply.error) iwbs.showMessage(reply.error);
  }

  function eventText(control, event, params) {
    return JSON.stringify({
      token: document.body.getAttribute("data-iw-token"),
      control: control,
      event: event,
      values: inputValues(),
      params: params || {}
    });
  }

  /* Sends one event of a control with the current input values. Controls
     marked data-iw-lock keep the page from input until the answer is in. */
  iwbs.sendEvent = function (control, event, params) {
    var el = byId(control);
    var lock = !!(el && el.hasAttribute("data-iw-lock"));
    if (lock) { busy++; lockPage(true); }
    return $.ajax({
      url: "/$/event",
      type: "POST",
      contentType: "application/json; charset=UTF-8",
      dataType: "json",
      data: eventText(control, event, params)
    }).done(applyReply).fail(function (xhr) {
      var text = xhr.responseText || xhr.statusText || "网络错误";
      iwbs.showMessage(text);
    }).always(function () {
      if (lock) {
        busy--;
        if (!busy) lockPage(false);
      }
    });
  };

  /* Sends the whole page: the browser then loads it anew. */
  iwbs.submit = function (control, event, params) {
    iwbs.rememberFocus();
    if (document.body.hasAttribute("data-iw-lock-submit")) lockPage(true);
    var form = $('<form method="post" action="/$/submit" style="display:none"><input type="hidden" name="event"></form>');
    form.find("input").val(eventText(control, event, params));
    form.appendTo(document.body)[0].submit();
  };

  /* A custom event registered under "<element id>.<event name>". */
  iwbs.callback = function (name, params) {
    var dot = name.indexOf(".");
    return iwbs.sendEvent(name.substring(0, dot), name.substring(dot + 1), params);
  };

  $(document).on("click", "[data-iw-click]", function (e) {
    e.preventDefault();
    if (this.disabled) return;
    iwbs.sendEvent(this.id, "click");
  });

  /* Links that send the whole page, such as a grid's pager. */
  $(document).on("click", "[data-iw-submit]", function (e) {
    e.preventDefault();
    var owner = $(this).closest("[data-iw-control]").attr("id");
    iwbs.submit(owner, "submit", { action: $(this).attr("data-iw-submit") });
  });

  /* The page stays locked until it has loaded. A page that loaded in a
     browser then says so: its session is kept for the full time-out, while
     one that no browser ever showed ends early. */
  $(window).on("load", function () {
    if (!busy) lockPage(false);
    var token = document.body.getAttribute("data-iw-token");
    if (token) $.ajax({ url: "/$/confirm", type: "POST", contentType: "text/plain", data: token, global: false });
  });

  /* Uploads carry the page's token, as events do. */
  $(document).ajaxSend(function (e, xhr, settings) {
    if (String(settings.url).indexOf("/$iwbs/") === 0)
      xhr.setRequestHeader("X-IW-Token", document.body.getAttribute("data-iw-token") || "");
  });

  /* A closed alert is freed on the server too. Bootstrap detaches the
     element before "closed", so the event is sent on "close". */
  $(document).on("close.bs.alert", "[data-iw-alert]", function () {
    iwbs.sendEvent(this.id, "closed");
  });
  $(fadeInAlerts);

  /* Enter in a text field must not submit anything. */
  $(document).on("keydown", "input[data-iw-input]", function (e) {
    if (e.key === "Enter") e.preventDefault();
  });

  /* Standards' files: a grid's 文件名称 cells become links once the grid is
     drawn. The tab opens from the click itself, so that pop-up blockers let
     it through; the server is asked first, and a file that is not there is
     said on this page while the empty tab closes again. */
  function fileCellsToLinks(table) {
    var model = (table.p && table.p.colModel) || [];
    var hasFiles = model.some(function (c) { return c.name === "文件名称"; });
    if (!hasFiles) return;
    $(table).find("td[aria-describedby='" + table.id + "_文件名称']").each(function () {
      // The row's own value: an empty cell shows a no-break space.
      var row = $(table).jqGrid("getLocalRow", $(this).closest("tr").attr("id"));
      var name = row && row["文件名称"] != null ? String(row["文件名称"]) : "";
      if (!name || $(this).children("a").length) return;
      var link = document.createElement("a");
      link.href = "/$/file/" + encodeURIComponent(name);
      link.target = "_blank";
      link.rel = "noopener";
      link.className = "iw-file-link";
      link.textContent = name;
      $(this).empty().append(link);
    });
  }
  iwbs.fileCellsToLinks = fileCellsToLinks;

  $(document).on("click", "a.iw-file-link", function (e) {
    // A middle click or a modified one does what the browser does with links.
    if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    var url = this.href, name = $(this).text();
    var tab = window.open("", "_blank");
    $.ajax({ url: url, type: "HEAD", global: false }).done(function () {
      if (!tab) { iwbs.showMessage("浏览器阻止了新标签页，请允许本站打开弹出窗口后再试。"); return; }
      tab.opener = null;
      tab.location.replace(url);
    }).fail(function (xhr) {
      if (tab) tab.close();
      iwbs.showMessage((xhr.status === 403 ? "请先登录，再打开文件：" : "文件不存在：") + name);
    });
  });

  /* Grid defaults: a Bootstrap look, a pager with the record count, Chinese
     texts from the locale file, and cell values shown as text. Set before
     the pages' own ready functions create their grids. */
  $(function () {
    if ($.jgrid && $.jgrid.defaults) {
      $.extend($.jgrid.defaults, {
        guiStyle: "bootstrap",
        pager: true,
        rowNum: 20,
        rowList: [20, 50, 100, 500],
        autoencode: true,
        viewrecords: true,
        shrinkToFit: true,
        gridComplete: function () {
          fileCellsToLinks(this); describeGrid(this); fitNarrowGrid(this); offerNearMatches(this);
          markStatuses(this);
        }
      });
    }
  });

  /* Grids follow the width of their container. */
  var resizeTimer = null;
  $(window).on("resize", function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () {
      $(".ui-jqgrid-btable").each(function () {
        var wrapper = byId(this.id + "_WRP");
        if (wrapper && $.fn.jqGrid) $(this).jqGrid("setGridWidth", $(wrapper).width());
      });
    }, 150);
  });

  /* ---- Keyboard, screen readers and small screens ----
     Everything here is added around the pages' own controls and scripts:
     their captions, hints and ids stay as drawn. */

  /* Enter in a field does what the button beside it does. An Enter that
     ends an input method's composition only confirms the Chinese text. */
  var enterButtons = {
    IWEDIT1: "IWBUTTON1", IWEDIT2: "IWBUTTON1", IWEDIT3: "IWBUTTON5", IWEDIT4: "IWBUTTON5",
    TIWADVEDIT1: "IWBUTTON2"
  };
  $(document).on("keydown", "input[data-iw-input]", function (e) {
    if (e.key !== "Enter" || e.isComposing || e.keyCode === 229) return;
    var button = byId(enterButtons[this.id]);
    if (button && !button.disabled && $(button).is(":visible")) button.click();
  });

  var tabbable = "a[href], button, input:not([type=hidden]), select, textarea, [tabindex]";

  function canFocus(el) {
    return !!el && el !== document.body && document.documentElement.contains(el) && !el.disabled &&
      $(el).is(":visible");
  }

  /* Where the focus is before a reply changes the page: the element, its
     group, and the tab stops after and before it, nearest first. */
  function focusPlace() {
    var el = document.activeElement;
    if (!canFocus(el)) return null;
    var after = [], before = [];
    $(tabbable).each(function () {
      if (this === el || this.tabIndex < 0) return;
      if (el.compareDocumentPosition(this) & Node.DOCUMENT_POSITION_FOLLOWING) after.push(this);
      else before.unshift(this);
    });
    var group = $(el).closest(".btn-group, .form-group, .iw-grid, .well")[0] || null;
    return { el: el, id: el.id, group: group, candidates: after.concat(before) };
  }

  /* The focus stays where the user was: a control drawn anew gets it back;
     one that was hidden or disabled hands it on to the nearest tab stop,
     in its own group first. */
  function keepFocus(place) {
    if (!place || canFocus(document.activeElement)) return;
    var again = place.id ? byId(place.id) : null;
    if (canFocus(again)) { again.focus(); return; }
    var usable = place.candidates.filter(canFocus);
    var inGroup = usable.filter(function (c) { return place.group && place.group.contains(c); });
    var target = inGroup[0] || usable[0];
    if (target) target.focus();
  }
  iwbs.focusPlace = focusPlace;
  iwbs.keepFocus = keepFocus;

  /* A page sent whole (a grid's pager) comes back with the focus on the
     same link; when that link is gone, on the grid's first pager link, or
     its current row when it has none. */
  var focusKey = "iwbs-focus";
  iwbs.rememberFocus = function () {
    var el = document.activeElement;
    try {
      if (el && el.id) window.sessionStorage.setItem(focusKey, el.id);
    } catch (ignore) { /* storage may be off */ }
  };
  $(window).on("load", function () {
    var id = null;
    try {
      id = window.sessionStorage.getItem(focusKey);
      window.sessionStorage.removeItem(focusKey);
    } catch (ignore) { return; }
    if (!id) return;
    var el = byId(id);
    if (!canFocus(el)) {
      var grid = byId(id.substring(0, id.lastIndexOf("_")));
      el = grid && ($(grid).find("[data-iw-submit]")[0] || $(grid).find("tr[aria-current]")[0]);
    }
    if (canFocus(el)) el.focus();
  });

  /* The edit grid: a click, Enter or Space on a row makes its record the
     current one, as finding it would; the arrow keys move between rows. */
  /* Moves a grid's current-record mark without drawing the grid anew;
     only the current row is a tab stop. */
  function markCurrentRow(grid, rowId) {
    $(grid).find("tr[data-iw-row]").each(function () {
      var current = this.id === rowId;
      $(this).toggleClass("iw-current", current);
      if (current) this.setAttribute("aria-current", "true");
      else this.removeAttribute("aria-current");
      this.tabIndex = current ? 0 : -1;
    });
  }

  function chooseRow(row) {
    var grid = $(row).closest("[data-iw-control]").attr("id");
    if (grid) iwbs.sendEvent(grid, "row", { record: row.getAttribute("data-iw-row") });
  }
  $(document).on("click", "tr[data-iw-row]", function (e) {
    if ($(e.target).closest("a, button, input, select, textarea").length) return;
    chooseRow(this);
  });
  $(document).on("keydown", "tr[data-iw-row]", function (e) {
    if (e.target !== this) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      chooseRow(this);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      var next = e.key === "ArrowDown" ? $(this).next("tr[data-iw-row]")[0] : $(this).prev("tr[data-iw-row]")[0];
      if (next) { this.tabIndex = -1; next.tabIndex = 0; next.focus(); }
    }
  });

  /* The results grid for screen readers. The library marks its header
     cells' inner boxes as column headers, outside any row, and names its
     layout tables, which makes them tables inside the grid; its caption bar
     stands inside the grid too. The header cells become the column
     headers, the layout tables stay layout, the caption names the grid from
     just above it, and the pager gets Chinese names. */
  var pagerNames = { first: "第一页", prev: "上一页", next: "下一页", last: "最后一页" };
  function describeGrid(table) {
    var box = $("#gbox_" + table.id), view = $("#gview_" + table.id);
    var caption = view.children(".ui-jqgrid-titlebar");
    if (caption.length) {
      view.attr("aria-label", caption.find(".ui-jqgrid-title").text());
      view.before(caption);
      // Its collapse button, for the keyboard too.
      caption.find(".ui-jqgrid-titlebar-close")
        .attr({ role: "button", tabindex: "0", "aria-label": "收起或展开查询结果" });
    }
    view.find("table[role=presentation]").removeAttr("aria-labelledby");
    // The body table is a tab stop that does nothing with the keys.
    $(table).removeAttr("tabindex");
    box.find(".ui-pg-button").each(function () {
      $(this).attr("aria-disabled", $(this).hasClass("disabled") ? "true" : "false");
    });
    box.find("th[role!=columnheader]").each(function () {
      var inner = $(this).children("[role=columnheader]");
      if (!inner.length) return;
      inner.removeAttr("role");
      $(this).attr("role", "columnheader");
    });
    box.find(".ui-pg-button[id]").each(function () {
      var part = this.id.split("_")[0];
      if (pagerNames[part]) $(this).attr("aria-label", pagerNames[part]);
    });
    // Sorting by a column, for the keyboard too.
    box.find(".ui-jqgrid-htable th[role=columnheader]").each(function () {
      if ($(this).find(".ui-jqgrid-sortable").length) $(this).attr("tabindex", "0");
    });
    box.find(".ui-pg-input").attr("aria-label", "页码");
    box.find(".ui-pg-selbox").attr("aria-label", "每页条数");
  }
  iwbs.describeGrid = describeGrid;

  /* A results grid's column header sorts by Enter and Space, as by a click. */
  $(document).on("keydown", ".ui-jqgrid-htable th[role=columnheader][tabindex]", function (e) {
    if (e.target !== this || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    $(this).find(".ui-jqgrid-sortable").first().trigger("click");
  });

  /* The grid's collapse button answers Enter and Space (its pager buttons
     already answer Enter). */
  $(document).on("keydown", ".ui-jqgrid-titlebar-close[role=button]", function (e) {
    if (e.target !== this || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    $(this).trigger("click");
  });

  /* On a narrow screen the grid's shares leave 序号 too narrow for its
     header: it gets room for two digits and its header, taken from the
     other columns in proportion. */
  function fitNarrowGrid(table) {
    var p = table.p, model = p && p.colModel;
    if (!model || !p.width || p.width >= 576 || $(table).data("iwNarrowFitted")) return;
    var no = p.iColByName && p.iColByName.no;
    if (no === undefined || model[no].hidden) return;
    var header = $("#jqgh_" + table.id + "_no");
    var need = Math.max(36, Math.ceil(header[0] ? header[0].scrollWidth : 0) + 10);
    // The library shares the width out by the columns' original widths.
    var total = 0;
    model.forEach(function (c) { if (!c.hidden) total += c.widthOrg; });
    var share = need / p.width, rest = total - model[no].widthOrg;
    if (model[no].widthOrg / total >= share) return;
    model.forEach(function (c, i) {
      if (!c.hidden) c.widthOrg = i === no ? share * total : c.widthOrg * (1 - share) * total / rest;
    });
    $(table).data("iwNarrowFitted", true).jqGrid("setGridWidth", p.width, true);
  }

  /* A toast that repeats one still on the screen takes its place instead
     of stacking over the page. */
  $(function () {
    var toastr = window.toastr;
    if (!toastr) return;
    ["error", "info", "success", "warning"].forEach(function (kind) {
      var show = toastr[kind];
      if (typeof show !== "function") return;
      toastr[kind] = function (message) {
        $("#toast-container > .toast").filter(function () {
          return $(this).find(".toast-message").text() === String(message);
        }).remove();
        return show.apply(toastr, arguments);
      };
    });
  });

  /* 修改密码: the query page's greeting gets a link to the own-password page
     beside it while somebody is logged in. Kept outside the label, whose
     text the server owns; looked at again after every reply. */
  function syncPasswordLink() {
    if (document.body.getAttribute("data-iw-form") !== "MainForm") return;
    var label = byId("IWBSLABEL1");
    if (!label) return;
    var link = byId("IW_PASSWORD_LINK");
    var loggedIn = $.trim(label.textContent) !== "";
    if (loggedIn && !link) {
      link = document.createElement("a");
      link.id = "IW_PASSWORD_LINK";
      link.href = "/$/password";
      link.className = "iw-password-link";
      link.textContent = "修改密码";
      label.parentNode.insertBefore(link, label.nextSibling);
    }
    var display = loggedIn ? "" : "none";
    if (link && link.style.display !== display) link.style.display = display;
  }
  $(syncPasswordLink);
  $(document).on("ajaxComplete", function () { setTimeout(syncPasswordLink, 0); });

  /* 标准清单: the query page's list buttons open the list of the keywords as
     typed now in a new tab. Opened from the click itself, so pop-up
     blockers let it through; the button's own event still goes to the
     server. The edit page has an IWBUTTON2 too, but no results grid. */
  $(document).on("click", "#IWBUTTON2, #IWBUTTON4", function () {
    if (this.disabled || !byId("BZTABLE")) return;
    var url = "/$/list?number=" + encodeURIComponent($("#IWEDIT1").val() || "") +
      "&name=" + encodeURIComponent($("#IWEDIT2").val() || "");
    if (this.id === "IWBUTTON4") url += "&print=1";
    window.open(url, "_blank");
  });

  /* ---- Near matches ----
     When 查询 finds nothing, the grid stays empty as drawn and a line under
     it offers the standards near the keywords (numbers read without
     full-width forms, case, blanks and signs; names word by word), counted
     by the server. A click shows them in the same grid, marked as near; the
     next 查询 draws the grid anew, which takes the line and the mark away.
     A grid with rows asks nothing. */
  var nearKeywords = null;  // those of the last 查询, as sent with it
  $(document).on("click", "#IWBUTTON1", function () {
    if (byId("BZTABLE")) nearKeywords = { number: $("#IWEDIT1").val() || "", name: $("#IWEDIT2").val() || "" };
  });

  function offerNearMatches(table) {
    if (table.id !== "BZTABLE" || $(table).data("iwNearAsked")) return;
    $(table).data("iwNearAsked", true);
    var p = table.p, keywords = nearKeywords;
    if (!p || (p.data && p.data.length) || p.reccount > 0) return;
    if (!keywords || (!keywords.number && !keywords.name)) return;
    $.ajax({ url: "/$/near", type: "GET", data: keywords, dataType: "json", global: false }).done(function (answer) {
      // A later 查询 has drawn another grid: this answer is not for it.
      if (document.documentElement.contains(table)) showNearOffer(table, answer);
    });
  }

  function showNearOffer(table, answer) {
    var count = Number(answer.count) || 0;
    var line = $('<p class="iw-near-offer" role="status"></p>').insertAfter("#gbox_" + table.id);
    if (!count) { line.text("没有完全匹配的标准，也没有近似的标准。"); return; }
    line.text("没有完全匹配的标准。");
    $('<button type="button" class="btn btn-link iw-near-show"></button>')
      .text("查看 " + count + " 条近似结果").appendTo(line)
      .on("click", function () { showNearRows(table, answer, line); });
  }

  function showNearRows(table, answer, line) {
    var rows = (answer.rows || []).map(function (r, i) {
      return { no: String(i + 1), 标准号: r[0], 标准名称: r[1], 文件名称: r[2] };
    });
    var note = "以下为近似结果，并非完全匹配：共 " + answer.count + " 条" +
      (rows.length < answer.count ? "，显示最接近的 " + rows.length + " 条" : "") + "，最接近的在前。";
    line.removeClass("iw-near-offer").addClass("iw-near-note").attr("tabindex", "-1").text(note)
      .insertBefore("#gbox_" + table.id);
    $("#gbox_" + table.id).addClass("iw-near");
    $(table).jqGrid("clearGridData").jqGrid("setGridParam", {
      data: rows, page: 1, rowattr: function () { return { "class": "iw-near-row" }; }
    }).trigger("reloadGrid");
    line.focus();
  }

  /* ---- Status marks ----
     A standard 废止 or 被代替 is marked in the results grid once it is drawn,
     exact rows and near rows alike: the row's class, a label after the
     number and a tooltip naming the standard that replaces it. The grid's
     own data and script stay as drawn. The marks are asked once per draw;
     an answer serves the draws of the next few seconds (paging, near rows). */
  var statusClasses = { "废止": "iw-status-withdrawn", "被代替": "iw-status-replaced" };
  var statusMarks = { at: 0, request: null };

  function askStatusMarks() {
    var now = Date.now();
    if (!statusMarks.request || now - statusMarks.at > 5000) {
      statusMarks.at = now;
      statusMarks.request = $.ajax({
        url: "/$/status-marks", type: "GET", dataType: "json", global: false
      }).fail(function () { statusMarks.request = null; });
    }
    return statusMarks.request;
  }

  function markStatuses(table) {
    if (table.id !== "BZTABLE") return;
    askStatusMarks().done(function (answer) {
      // A later 查询 has drawn another grid: its own draw marks it.
      if (!document.documentElement.contains(table)) return;
      var marks = (answer && answer.marks) || {};
      $(table).find("tr.jqgrow").each(function () { markStatusRow(table, this, marks); });
    });
  }

  function markStatusRow(table, tr, marks) {
    var row = $(table).jqGrid("getLocalRow", tr.id);
    var number = row && row["标准号"] != null ? String(row["标准号"]) : "";
    var mark = Object.prototype.hasOwnProperty.call(marks, number) ? marks[number] : null;
    var status = mark && String(mark[0]);
    if (!status || !statusClasses.hasOwnProperty(status)) return;
    var cell = $(tr).children("td[aria-describedby='" + table.id + "_标准号']");
    if (!cell.length || cell.children(".iw-status-mark").length) return;
    var by = mark[1] ? String(mark[1]) : "";
    var tip = status === "废止" ? "已废止" : by ? "已被 " + by + " 代替" : "已被代替";
    $(tr).addClass("iw-status " + statusClasses[status]);
    cell.attr("title", tip);
    $('<span class="iw-status-mark"></span>').text(status).attr("title", tip).appendTo(cell);
  }
})(jQuery, window, document);
