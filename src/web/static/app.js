// vesk console: plain browser scripting, no libraries. Every value that comes
// from the API is put into the page as text (textContent), never as markup.
(function () {
  'use strict';

  var PALETTE = ['#6cb6ff', '#ff9f6c', '#6cffb0', '#ffd76c', '#c98cff', '#ff6c9f', '#6cf0ff', '#b0ff6c'];
  var CPU_COLOR = '#6cb6ff';
  var MEM_COLOR = '#ff9f6c';
  var REFRESH_MS = 5000;

  var activeTab = '';
  var route = {tab: 'overview', dir: '', file: ''};  // the view the address names
  var incidents = [];
  var detailSeq = 0;
  var detail = null;  // the incident shown: {dir, open(name), closeFile()}
  var reportSeq = 0;
  var busy = {};

  // ------------------------------------------------------------ helpers

  function $(id) { return document.getElementById(id); }

  // el('div', {class: 'x'}, 'text', childNode, ...): strings become text nodes.
  function el(tag, attrs) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        if (attrs[k] !== undefined && attrs[k] !== null && attrs[k] !== false) node.setAttribute(k, attrs[k]);
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  // append(node, child, ...): every child after the node, in order.
  function append(node, child) {
    if (arguments.length > 2) {
      for (var i = 1; i < arguments.length; i++) append(node, arguments[i]);
      return;
    }
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(node, c); }); return; }
    node.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }
  function list(v) { return Array.isArray(v) ? v : []; }

  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  // A number with a fixed count of decimals (1 by default); "-" when missing.
  function num(v, d) { return isNum(v) ? v.toFixed(d === undefined ? 1 : d) : '-'; }
  function pct(v, d) { return isNum(v) ? num(v, d) + '%' : '-'; }
  function gb(v) { return isNum(v) ? (v / 1073741824).toFixed(2) + ' GB' : '-'; }
  function div(v, by, d) { return isNum(v) ? num(v / by, d) : '-'; }

  // Same-origin URLs built from the origin, which never carries user:password
  // (browsers refuse requests to URLs with embedded credentials).
  function url(path) { return location.origin + path; }
  function q(v) { return encodeURIComponent(text(v)); }
  function fileURL(dir, name) { return url('/api/incident/file?dir=' + q(dir) + '&name=' + q(name)); }

  // A refusal the server explains (authentication off, credentials needed, too
  // many failed logins): its text, as sent, in the banner above the tabs.
  function explainRefusal(res) {
    if (res.status !== 401 && res.status !== 403 && res.status !== 429) return;
    res.clone().text().then(function (t) {
      var box = $('refusal');
      if (!box || !t) return;
      box.textContent = t;
      box.hidden = false;
    }, function () {});
  }

  // {ok, status, data}: any network error, non-success status or non-JSON body
  // fails; status is the HTTP status (0 without an answer).
  function getJSON(path, options) {
    return fetch(url(path), options || {cache: 'no-store'}).then(function (res) {
      explainRefusal(res);
      if (!res.ok) return {ok: false, status: res.status};
      return res.json().then(function (data) { return {ok: true, status: res.status, data: data}; },
        function () { return {ok: false, status: res.status}; });
    }, function () { return {ok: false, status: 0}; });
  }
  // The body as text whatever the status; null when the request fails.
  function getText(path) {
    return fetch(url(path), {cache: 'no-store'}).then(function (res) {
      explainRefusal(res);
      return res.text();
    }).then(null, function () { return null; });
  }

  // At most maxBytes of a successful answer, read as UTF-8 and cut there, so that
  // a huge evidence file costs the page no more than that:
  // {text, truncated} or null on a failed request or a non-success status.
  function getTextCapped(path, maxBytes) {
    return fetch(url(path), {cache: 'no-store'}).then(function (res) {
      explainRefusal(res);
      if (!res.ok) return null;
      if (!res.body || !res.body.getReader) {
        return res.text().then(function (t) {
          return {text: t.slice(0, maxBytes), truncated: t.length > maxBytes};
        });
      }
      var reader = res.body.getReader();
      var chunks = [];
      var got = 0;
      function pump() {
        return reader.read().then(function (r) {
          if (r.done) return false;
          chunks.push(r.value);
          got += r.value.length;
          if (got < maxBytes) return pump();
          return reader.cancel().then(function () { return true; }, function () { return true; });
        });
      }
      return pump().then(function (cut) {
        var all = new Uint8Array(Math.min(got, maxBytes));
        var at = 0;
        for (var i = 0; i < chunks.length && at < all.length; i++) {
          var c = chunks[i].subarray(0, all.length - at);
          all.set(c, at);
          at += c.length;
        }
        return {text: new TextDecoder('utf-8').decode(all), truncated: cut || got > maxBytes};
      });
    }).then(null, function () { return null; });
  }

  // Runs one load of a kind at a time; a load still running is not doubled.
  function once(key, fn) {
    if (busy[key]) return Promise.resolve();
    busy[key] = true;
    return Promise.resolve().then(fn).then(function () { busy[key] = false; }, function (e) {
      busy[key] = false;
      // Reported as an uncaught error (the console shows it); the next load runs as usual.
      setTimeout(function () { throw e; }, 0);
    });
  }

  // ------------------------------------------------------------ line chart

  // The canvas sized to its displayed size (600 x 160 when the layout gives none)
  // times the device pixel ratio, cleared, drawing in CSS pixels: {ctx, w, h}, or
  // null without a 2D context.
  function prepareCanvas(canvas) {
    var dpr = window.devicePixelRatio || 1;
    var w = canvas.clientWidth || 600;
    var h = canvas.clientHeight || 160;
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    var ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    return {ctx: ctx, w: w, h: h};
  }

  // A grid value with as many decimals as the grid step needs (one digit past the
  // step's own, trailing zeros dropped): 46 35 23 12 0, 1 0.75 0.5 0.25 0, 0.4 0.3 0.2 0.1 0.
  var GRID_MAX_DECIMALS = 6;
  function gridLabel(v, step) {
    var d = Math.min(GRID_MAX_DECIMALS, Math.max(0, Math.ceil(-Math.log10(step)) + 1));
    var t = v.toFixed(d);
    return d > 0 ? t.replace(/\.?0+$/, '') : t;
  }

  // Five horizontal grid lines over the plot area, each with its value beside it.
  function drawGrid(ctx, left, top, pw, ph, ymax) {
    ctx.lineWidth = 1;
    ctx.strokeStyle = '#2a3542';
    ctx.fillStyle = '#6b7885';
    ctx.font = '11px sans-serif';
    ctx.textBaseline = 'middle';
    for (var i = 0; i <= 4; i++) {
      var gy = top + ph * i / 4;
      ctx.beginPath();
      ctx.moveTo(left, gy);
      ctx.lineTo(left + pw, gy);
      ctx.stroke();
      ctx.fillText(gridLabel(ymax * (4 - i) / 4, ymax / 4), 4, gy);
    }
  }

  // The top of an automatic y range: 1.15 x the largest value, so values below 1
  // keep their own scale; 0 to 1 when there is nothing above 0.
  function autoRange(max) {
    var top = max * 1.15;
    return max > 0 && isFinite(top) ? top : max > 0 ? max : 1;
  }

  // datasets: [{data: [y...], color}]; opts.ymax fixes the y range.
  function drawChart(canvas, datasets, opts) {
    opts = opts || {};
    var c = prepareCanvas(canvas);
    if (!c) return;
    var ctx = c.ctx, w = c.w, h = c.h;

    var left = 36, right = 10, top = 10, bottom = 18;
    var pw = Math.max(1, w - left - right);
    var ph = Math.max(1, h - top - bottom);

    var ymax = opts.ymax;
    var n = 2;
    if (!ymax) {
      var max = 0;
      datasets.forEach(function (ds) {
        ds.data.forEach(function (y) { if (isNum(y) && y > max) max = y; });
      });
      ymax = autoRange(max);
    }
    datasets.forEach(function (ds) { if (ds.data.length > n) n = ds.data.length; });

    drawGrid(ctx, left, top, pw, ph, ymax);

    ctx.lineWidth = 1.6;
    datasets.forEach(function (ds) {
      if (!ds.data.length) return;
      ctx.strokeStyle = ds.color;
      ctx.beginPath();
      ds.data.forEach(function (y, idx) {
        var v = isNum(y) ? Math.min(y, ymax) : 0;
        var x = left + pw * idx / (n - 1);
        var py = top + ph * (1 - v / ymax);
        if (idx === 0) ctx.moveTo(x, py); else ctx.lineTo(x, py);
      });
      ctx.stroke();
    });
  }

  // ------------------------------------------------------------ subsystem status

  // What this daemon runs, asked once (GET /api/status): the configuration does
  // not change while it runs. A part whose subsystem is off says so and names the
  // configuration key that turns it on; odd entries of text are keys (code).
  var NOTICES = [
    {id: 'off-metrics', off: function (s) { return !s.metrics; },
      text: ['系统指标未开启：在配置中设置 ', 'metrics.enabled: true', ' 并重启 vesk，即可采集 CPU、内存、磁盘、网络与 TCP 指标。']},
    {id: 'off-metric-alerts', off: function (s) { return s.metrics && !s.metric_alerts; },
      text: ['指标告警未开启：设置 ', 'metrics.alert.enabled: true', ' 后按阈值产生告警。']},
    {id: 'off-threat', off: function (s) { return !s.threat; },
      text: ['安全扫描未开启：在配置中设置 ', 'threat.enabled: true', '（扫描目录见 ', 'threat.scan_dirs', '）并重启 vesk。']},
    {id: 'off-report', off: function (s) { return !s.report; },
      text: ['服务报告未开启：在配置中设置 ', 'report.enabled: true', '，并在 ', 'services', ' 中为服务登记 ',
        'access_logs', '，然后重启 vesk。']},
    {id: 'off-leak', off: function (s) { return !s.leak; },
      text: ['泄漏趋势未开启：在配置中设置 ', 'leak.enabled: true', '，并在 ', 'services', ' 中登记要跟踪的服务，然后重启 vesk。']},
    {id: 'off-leak-services', off: function (s, n) { return s.leak && n === 0; },
      text: ['尚未登记服务：在配置的 ', 'services', ' 列表中添加服务（', 'name', '、', 'match', '、', 'pattern',
        '）后才有泄漏趋势。']},
    {id: 'off-services', off: function (s, n) { return n === 0; },
      text: ['尚未登记服务：在配置的 ', 'services', ' 列表中添加服务（', 'name', '、', 'match', '、', 'pattern',
        '）后显示各服务的趋势。']},
    {id: 'off-notify', off: function (s) { return !s.notify; },
      text: ['通知未开启：事件告警不会发往 IM 或邮件。在配置中设置 ', 'notify.enabled: true', ' 并开启一个渠道（',
        'notify.dingtalk', '、', 'notify.wecom', '、', 'notify.email', '），然后重启 vesk。']}
  ];

  // Without an answer nothing is claimed: every notice stays hidden.
  function loadStatus() {
    return getJSON('/api/status').then(function (r) {
      if (!r.ok) return;
      var st = obj(r.data);
      var subsystems = obj(st.subsystems);
      var services = isNum(st.services) ? st.services : -1;
      NOTICES.forEach(function (n) {
        var box = $(n.id);
        if (!box) return;
        clear(box);
        var off = n.off(subsystems, services) === true;
        if (off) {
          n.text.forEach(function (part, i) { append(box, i % 2 ? el('code', null, part) : part); });
        }
        box.hidden = !off;
      });
    });
  }

  // ------------------------------------------------------------ overview

  function loadOverview() {
    return getJSON('/api/metrics/live').then(function (r) {
      if (r.ok) renderLive(r.data);
      return getJSON('/api/leaks');
    }).then(function (r) {
      if (r.ok) renderLeaks(r.data);
    });
  }

  function renderLive(live) {
    live = obj(live);
    var sys = list(live.system);
    drawChart($('chart-cpu'), [{data: sys.map(function (s) { return obj(s).CPU; }), color: CPU_COLOR}], {ymax: 100});
    drawChart($('chart-mem'), [{data: sys.map(function (s) { return obj(s).Mem; }), color: MEM_COLOR}], {ymax: 100});

    var services = obj(live.services);
    var names = Object.keys(services);
    var datasets = names.map(function (name, i) {
      return {data: list(services[name]).map(function (s) { return obj(s).Mem; }), color: PALETTE[i % 8]};
    });
    drawChart($('chart-svc'), datasets, {});
    var legend = $('legend');
    clear(legend);
    names.forEach(function (name, i) {
      append(legend, el('span', {class: 'legend-item'},
        el('span', {class: 'swatch', style: 'background:' + PALETTE[i % 8]}), name));
    });
  }

  function trendEntry(label, t) {
    t = obj(t);
    return el('span', {class: t.leaking === true ? 'entry leak' : 'entry'},
      label + ' ' + num(t.slope, 3) + '%/min · R² ' + num(t.r2, 2) + ' · 当前 ' + pct(t.current));
  }

  function renderLeaks(data) {
    var box = $('leaks');
    clear(box);
    var items = list(data);
    if (!items.length) {
      append(box, el('div', {class: 'muted'}, '暂无已登记服务或样本不足'));
      return;
    }
    items.forEach(function (s) {
      s = obj(s);
      var leaking = obj(s.cpu).leaking === true || obj(s.mem).leaking === true;
      append(box, el('div', {class: leaking ? 'item hl' : 'item'},
        el('div', null, el('strong', null, text(s.service)), ' ',
          el('span', {class: 'muted'}, '样本 ' + num(s.samples, 0))),
        el('div', {class: 'sub'}, trendEntry('CPU 斜率', s.cpu), trendEntry('内存 斜率', s.mem))));
    });
  }

  // ------------------------------------------------------------ metrics

  function loadMetrics() {
    var snap;
    return getJSON('/api/metrics/system').then(function (r) {
      if (!r.ok) return null;
      snap = r.data;
      return getJSON('/api/metrics/alerts').then(function (a) {
        renderAlerts(a.ok ? a.data : []);
        var s = obj(snap);
        if (!s.cpu || typeof s.cpu !== 'object') return;
        renderMetricTables(s);
      });
    });
  }

  function renderAlerts(data) {
    var box = $('alerts');
    clear(box);
    var alerts = list(data);
    if (!alerts.length) {
      append(box, el('div', {class: 'muted'}, '无活跃告警 ✅'));
      return;
    }
    alerts.forEach(function (a) {
      a = obj(a);
      var critical = a.severity === 'critical';
      append(box, el('div', {class: critical ? 'item hl' : 'item'},
        el('span', {class: critical ? 'badge strong' : 'badge'}, text(a.severity)), text(a.message)));
    });
  }

  function kv(table, rows) {
    clear(table);
    var body = el('tbody');
    rows.forEach(function (r) { append(body, el('tr', null, el('td', null, r[0]), el('td', null, r[1]))); });
    append(table, body);
  }

  function grid(table, headers, rows) {
    clear(table);
    append(table, el('thead', null, el('tr', null, headers.map(function (h) { return el('th', null, h); }))));
    var body = el('tbody');
    rows.forEach(function (cells) {
      append(body, el('tr', null, cells.map(function (c) { return el('td', null, c); })));
    });
    append(table, body);
  }

  function renderMetricTables(s) {
    var cpu = obj(s.cpu), load = obj(s.load), ctx = obj(s.context), mem = obj(s.mem), swap = obj(s.swap);
    var tcp = obj(s.tcp), procs = obj(s.procs), fd = obj(s.fd), oom = obj(s.oom);
    kv($('m-cpu'), [
      ['使用率', pct(cpu.used)],
      ['user', pct(cpu.user)],
      ['system', pct(cpu.system)],
      ['iowait', pct(cpu.iowait)],
      ['idle', pct(cpu.idle)],
      ['Load 1/5/15', num(load.load1, 2) + ' / ' + num(load.load5, 2) + ' / ' + num(load.load15, 2) +
        '  核数 ' + num(load.num_cpu, 0)],
      ['上下文切换/s', num(ctx.ctxt_per_sec, 0)],
      ['中断/s', num(ctx.intr_per_sec, 0)]
    ]);
    kv($('m-mem'), [
      ['总内存', gb(mem.total_bytes)],
      ['可用(MemAvailable)', gb(mem.available_bytes) + ' (' + pct(mem.available_pct) + ')'],
      ['已用', gb(mem.used_bytes) + ' (' + pct(mem.used_pct) + ')'],
      ['buff/cache', gb(mem.buff_cache_bytes)],
      ['Swap 总/用', gb(swap.total_bytes) + ' / ' + gb(swap.used_bytes) + ' (' + pct(swap.used_pct) + ')'],
      ['si/so 页/s', num(swap.si_per_sec, 0) + ' / ' + num(swap.so_per_sec, 0)]
    ]);
    grid($('m-disks'), ['挂载点', '类型', '总', '已用%', '剩余%', 'inode剩余%'],
      list(s.disks).map(function (d) {
        d = obj(d);
        return [text(d.mount), text(d.fstype), gb(d.total_bytes), num(d.used_pct), num(d.free_pct),
          num(d.inode_free_pct)];
      }));
    grid($('m-diskio'), ['设备', 'r/s', 'w/s', '读KB/s', '写KB/s', 'await ms', 'util%'],
      list(s.disk_io).map(function (d) {
        d = obj(d);
        return [text(d.device), num(d.reads_per_sec), num(d.writes_per_sec), num(d.read_kb_per_sec),
          num(d.write_kb_per_sec), num(d.await_ms), num(d.util_pct)];
      }));
    grid($('m-net'), ['网卡', '入KB/s', '出KB/s', '入包/s', '出包/s', '丢包 in/out'],
      list(s.net).map(function (n) {
        n = obj(n);
        return [text(n.iface), div(n.rx_bytes_per_sec, 1024), div(n.tx_bytes_per_sec, 1024),
          num(n.rx_pkts_per_sec, 0), num(n.tx_pkts_per_sec, 0),
          num(n.rx_drop_per_sec, 0) + '/' + num(n.tx_drop_per_sec, 0)];
      }));
    kv($('m-tcp'), [
      ['ESTABLISHED', num(tcp.established, 0)],
      ['TIME_WAIT', num(tcp.time_wait, 0)],
      ['CLOSE_WAIT', num(tcp.close_wait, 0)],
      ['总连接', num(tcp.total, 0)]
    ]);
    kv($('m-procs'), [
      ['进程总数', num(procs.total, 0)],
      ['僵尸进程', num(procs.zombie, 0)],
      ['运行中', num(procs.running, 0)],
      ['文件句柄', num(fd.allocated, 0) + ' / ' + num(fd.max, 0) + ' (' + pct(fd.usage_pct) + ')'],
      ['OOM 累计', num(oom.kill_total, 0)],
      ['运行时长', div(s.uptime_sec, 86400, 1) + ' 天']
    ]);
    $('metric-tables').hidden = false;
  }

  // ------------------------------------------------------------ security

  function loadThreats() {
    return getJSON('/api/threats').then(function (r) {
      if (r.ok) renderThreats(r.data);
    });
  }

  function score(f) { return isNum(obj(f).score) ? f.score : 0; }

  function renderThreats(data) {
    var box = $('threats');
    clear(box);
    var findings = list(data).slice();
    if (!findings.length) {
      append(box, el('div', {class: 'muted'}, '未发现疑似恶意程序 ✅'));
      return;
    }
    findings.sort(function (a, b) { return score(b) - score(a); });
    findings.forEach(function (f) {
      f = obj(f);
      var high = f.severity === 'high';
      var subject = f.pid ? (text(f.name) || '?') + ' (' + text(f.pid) + ')' : text(f.name) || text(f.path);
      var item = el('div', {class: high ? 'item hl' : 'item'},
        el('div', null,
          el('span', {class: high ? 'badge strong' : 'badge'}, text(f.severity)),
          el('span', {class: 'muted'}, '[' + text(f.type) + ']'), ' ',
          el('strong', null, subject), ' ',
          el('span', {class: 'muted'}, '评分 ' + score(f))));
      if (f.path) append(item, el('div', {class: 'sub mono'}, '路径: ' + text(f.path)));
      if (f.cmdline) append(item, el('div', {class: 'sub mono'}, '命令: ' + text(f.cmdline)));
      var reasons = list(f.reasons);
      if (reasons.length) append(item, el('ul', null, reasons.map(function (r) { return el('li', null, text(r)); })));
      append(box, item);
    });
  }

  // ------------------------------------------------------------ incidents

  // A new list closes the detail, unless the address names the incident shown
  // (and not when the operator asked for the list afresh).
  function loadIncidents(refresh) {
    return getJSON('/api/incidents').then(function (r) {
      if (!r.ok) return;
      incidents = list(r.data);
      renderIncidents();
      if (refresh === true || !route.dir) closeDetail();
    });
  }

  function suspectsText(inc) {
    var parts = list(inc.suspects).map(function (s) {
      s = obj(s);
      return text(s.service) + '#' + text(s.pid) + '(' + text(s.lang) + ')';
    });
    return parts.length ? parts.join(', ') : '-';
  }

  // A hotspot line ("hotspot(cpu): func  file:line  evidence") as the function and
  // its place, at most HOTSPOT_SHORT characters; other text is only cut.
  var HOTSPOT_SHORT = 60;
  function shortHotspot(line) {
    var m = /^hotspot\([a-z]+\): (.*)$/.exec(line);
    var out = line;
    if (m) {
      var parts = m[1].split('  ');
      out = parts[0];
      if (parts.length > 1 && /:\d+$/.test(parts[1])) out += ' ' + parts[1];
    }
    return out.length > HOTSPOT_SHORT ? out.slice(0, HOTSPOT_SHORT - 1) + '…' : out;
  }

  // One line per suspect with a hotspot: who it is and the hotspot shortened, the
  // whole line as its tooltip; "-" when no suspect has one.
  function hotspotsCell(inc) {
    var lines = list(inc.suspects).map(obj).filter(function (s) { return text(s.hotspot) !== ''; })
      .map(function (s) {
        var who = text(s.service) + '#' + text(s.pid);
        return el('div', {class: 'hotspot-line', title: text(s.hotspot)}, who + ' ' + shortHotspot(text(s.hotspot)));
      });
    return lines.length ? lines : '-';
  }

  function renderIncidents() {
    var kind = $('kind').value;
    var rows = incidents.filter(function (i) { return !kind || obj(i).kind === kind; });
    var body = document.querySelector('#incidents-table tbody');
    clear(body);
    rows.forEach(function (inc) {
      inc = obj(inc);
      var k = text(inc.kind);
      var tr = el('tr', null,
        el('td', null, text(inc.datetime)),
        el('td', null, el('span', {class: k.indexOf('cpu') >= 0 ? 'badge cpu' : 'badge mem'}, k)),
        el('td', null, pct(inc.system_cpu)),
        el('td', null, pct(inc.system_mem)),
        el('td', null, suspectsText(inc)),
        el('td', {class: 'muted hotspots'}, hotspotsCell(inc)),
        el('td', null, text(inc.status)));
      tr.addEventListener('click', function () { loadDetail(text(inc.dir), '', true); });
      append(body, tr);
    });
    $('incidents-empty').hidden = rows.length > 0;
  }

  function clearDetail() {
    detailSeq++;
    detail = null;
    clear($('incident-detail'));
  }

  // Empties the detail area; an address that named an incident becomes the list's.
  function closeDetail() {
    clearDetail();
    if (route.tab === 'incidents' && route.dir) setAddress({tab: 'incidents', dir: '', file: ''}, true);
  }

  // The detail of one incident, with the evidence file `file` open when not '';
  // once shown, its address is recorded when `record` is true.
  function loadDetail(dir, file, record) {
    var seq = ++detailSeq;
    return getJSON('/api/incident?dir=' + q(dir)).then(function (r) {
      if (seq !== detailSeq) return;
      if (!r.ok) {
        // An address (an old link, a bookmark) may name an incident that is gone.
        if (record !== true) append($('incident-detail'), el('div', {class: 'card muted'}, '找不到事件: ' + dir));
        return;
      }
      var d = obj(r.data);
      var files = list(d.files).map(obj);
      var hasRepair = files.some(function (f) { return f.name === 'repair.md'; });
      var repair = hasRepair ? getText('/api/incident/file?dir=' + q(dir) + '&name=repair.md') : Promise.resolve(null);
      return repair.then(function (repairText) {
        if (seq !== detailSeq) return;
        if (record === true) setAddress({tab: 'incidents', dir: dir, file: ''});
        renderDetail(dir, d, files, repairText, seq);
        if (file) detail.open(file);
      });
    });
  }

  function hasFile(files, name) { return files.some(function (f) { return f.name === name; }); }

  // Where a suspect's hotspot line was read from, by the evidence text at its end
  // (the hotspot extraction names its source that way): the first of the
  // candidate files that the incident holds, or ''.
  var HOTSPOT_SOURCES = [
    {re: /  (charged |all samples in the Go runtime)/, files: function (p, kind) {
      return kind === 'mem' ? ['go-' + p + '-heap.folded', 'go-' + p + '-heap.pb.gz', 'go-' + p + '-allocs.pb.gz'] :
        ['go-' + p + '-cpu.folded', 'go-' + p + '-cpu.pb.gz'];
    }},
    {re: /  sampled [0-9.]+% of \d+ stacks$/, files: function (p, kind, lang) {
      return lang === 'python' ? ['py-stacks-' + p + '.folded'] : ['native-stacks-' + p + '.folded'];
    }},
    {re: /  (running|runnable) goroutine$/, files: function (p) { return ['go-' + p + '-goroutine.txt']; }},
    {re: /  top frame$/, files: function (p) { return ['pyspy-dump-' + p + '.txt']; }},
    {re: /  frame #0$/, files: function (p) { return ['native-bt-' + p + '.txt']; }}
  ];

  function hotspotSource(s, files) {
    var line = text(s.hotspot);
    var kind = /^hotspot\(mem\)/.test(line) ? 'mem' : 'cpu';
    for (var i = 0; i < HOTSPOT_SOURCES.length; i++) {
      var src = HOTSPOT_SOURCES[i];
      if (!src.re.test(line)) continue;
      var found = src.files(text(s.pid), kind, text(s.lang)).filter(function (n) { return hasFile(files, n); });
      return found.length ? found[0] : '';
    }
    return '';
  }

  // The folded stacks the console draws, with the daemon's static SVG of the same
  // samples (left out of the images once drawn here) and what the values count.
  var FOLDED_KINDS = [
    {re: /^native-stacks-(\d+)\.folded$/, label: '原生栈采样', svg: 'native-flame-$1.svg'},
    {re: /^py-stacks-(\d+)\.folded$/, label: 'Python 栈采样', svg: 'pyspy-flame-$1.svg'},
    {re: /^go-(\d+)-cpu\.folded$/, label: 'Go CPU', svg: 'go-$1-cpu-flame.svg'},
    {re: /^go-(\d+)-heap\.folded$/, label: 'Go 堆内存（在用）', svg: 'go-$1-heap-flame.svg', unit: 'bytes'},
    {re: /^perf-(\d+)\.folded$/, label: 'perf CPU', svg: 'go-$1-perf-flame.svg'}
  ];

  function foldedKind(name) {
    for (var i = 0; i < FOLDED_KINDS.length; i++) {
      var k = FOLDED_KINDS[i];
      var m = k.re.exec(name);
      if (m) return {label: k.label, pid: m[1], svg: name.replace(k.re, k.svg), unit: k.unit || 'samples'};
    }
    return {label: '栈采样', pid: '', svg: '', unit: 'samples'};
  }

  function suspectLabel(b, pid) {
    var found = list(b.suspects).map(obj).filter(function (s) { return text(s.pid) === pid; });
    if (!found.length) return pid ? '#' + pid : '';
    return (text(found[0].service) || text(found[0].lang) || '-') + ' #' + pid;
  }

  function isTextView(name) { return !/\.(svg|pb\.gz)$/.test(name); }

  function renderDetail(dir, d, files, repairText, seq) {
    var b = obj(d.brief);
    var box = $('incident-detail');
    clear(box);
    var card = el('div', {class: 'card'});
    var viewer = el('div', {class: 'file-view', hidden: 'hidden'});
    var flames = {};  // folded file name -> its flame graph block

    // A click on a text file or a hotspot opens the evidence in the page; a
    // click with a modifier key keeps the browser's own meaning (new tab, save).
    function plainClick(ev) { return ev.button === 0 && !ev.ctrlKey && !ev.metaKey && !ev.shiftKey && !ev.altKey; }
    function show(name) {
      if (flames[name]) {
        flames[name].scrollIntoView({block: 'start'});
        flames[name].classList.add('flash');
        setTimeout(function () { flames[name].classList.remove('flash'); }, 1200);
        return;
      }
      var f = files.filter(function (x) { return x.name === name; })[0] || {name: name};
      openFileView(viewer, dir, f, seq, closeFile);
    }
    // The evidence view as the operator opens it: with its own address.
    function openFile(name) {
      setAddress({tab: 'incidents', dir: dir, file: name});
      show(name);
    }
    function closeFile() {
      viewer.token = (viewer.token || 0) + 1;
      clear(viewer);
      viewer.hidden = true;
      setAddress({tab: 'incidents', dir: dir, file: ''});
    }
    detail = {dir: dir, open: show, closeFile: closeFile};

    var pre = el('pre', {class: 'mono'}, [
      '时间: ' + text(b.datetime),
      '主机: ' + text(b.hostname),
      '系统 CPU/MEM: ' + pct(b.system_cpu) + ' / ' + pct(b.system_mem),
      '降级模式: ' + (b.degraded === true ? 'true' : 'false'),
      '嫌疑进程:'
    ].join('\n'));
    list(b.suspects).forEach(function (s) {
      s = obj(s);
      append(pre, '\n  [' + (text(s.lang) || '-') + '] ' + (text(s.service) || '-') + ' pid=' + text(s.pid) +
        ' cpu=' + pct(s.cpu) + ' mem=' + pct(s.mem));
      if (!s.hotspot) return;
      append(pre, '\n      ↳ ');
      var source = hotspotSource(s, files);
      if (!source) { append(pre, text(s.hotspot)); return; }
      var a = el('a', {class: 'hotspot', href: fileURL(dir, source), target: '_blank', rel: 'noopener',
        title: '来源: ' + source}, text(s.hotspot));
      if (isTextView(source)) {
        a.addEventListener('click', function (ev) {
          if (!plainClick(ev)) return;
          ev.preventDefault();
          if (flames[source]) show(source); else openFile(source);
        });
      }
      append(pre, a);
    });
    append(card, el('h3', null, text(b.dir || dir) + ' (' + text(b.kind) + ')'), pre);

    if (d.history === true || hasFile(files, 'history.csv')) {
      var hist = el('div', {class: 'history'}, el('div', {class: 'muted'}, '加载中…'));
      append(card, el('h3', null, '事发前的资源曲线'), hist);
      loadHistory(hist, dir, d, b, seq);
    }

    var folded = files.filter(function (f) { return /\.folded$/.test(text(f.name)); });
    var order = list(b.suspects).map(function (s) { return text(obj(s).pid); });
    folded.sort(function (x, y) {
      var px = order.indexOf(foldedKind(x.name).pid), py = order.indexOf(foldedKind(y.name).pid);
      if (px < 0) px = order.length;
      if (py < 0) py = order.length;
      return px !== py ? px - py : (x.name < y.name ? -1 : x.name > y.name ? 1 : 0);
    });
    var drawnSVG = {};
    folded.forEach(function (f) {
      var k = foldedKind(f.name);
      if (k.svg && hasFile(files, k.svg)) drawnSVG[k.svg] = true;
      var who = suspectLabel(b, k.pid);
      var block = el('div', {class: 'flame', 'data-file': f.name},
        el('h3', null, '火焰图 · ' + k.label + (who ? ' · ' + who : '') + ' (' + f.name + ')'),
        el('div', {class: 'muted'}, '加载中…'));
      flames[f.name] = block;
      append(card, block);
      loadFlame(block, dir, f.name, k.unit, seq);
    });

    if (repairText !== null) {
      append(card, el('h3', null, '🛠️ 修复建议报告'));
      append(card, el('pre', {class: 'mono repair'}, repairText));
    }
    var links = el('div', {class: 'files'});
    files.forEach(function (f) {
      var name = text(f.name);
      var a = el('a', {href: fileURL(dir, name), target: '_blank', rel: 'noopener'},
        name + ' (' + div(f.size, 1024, 1) + ' KB)');
      if (isTextView(name)) {
        a.addEventListener('click', function (ev) {
          if (!plainClick(ev)) return;
          ev.preventDefault();
          setAddress({tab: 'incidents', dir: dir, file: name});
          openFileView(viewer, dir, f, seq, closeFile);
        });
      }
      append(links, a);
    });
    append(card, links, viewer);
    files.forEach(function (f) {
      if (!/\.svg$/.test(text(f.name)) || drawnSVG[f.name]) return;
      append(card, el('h3', null, text(f.name)));
      append(card, el('div', {class: 'svgbox'}, el('img', {src: fileURL(dir, f.name), alt: text(f.name)})));
    });
    append(box, card);
  }

  // ------------------------------------------------------------ evidence text view

  var VIEW_MAX_BYTES = 2 << 20;

  // The file as escaped monospace text in the page, with a download link; at most
  // VIEW_MAX_BYTES of it, and nothing of a file that is not text. onClose runs for
  // the close button.
  function openFileView(viewer, dir, f, seq, onClose) {
    var name = text(f.name);
    var token = (viewer.token || 0) + 1;
    viewer.token = token;
    clear(viewer);
    var close = el('button', {type: 'button', class: 'view-close'}, '关闭');
    close.addEventListener('click', onClose);
    var body = el('pre', {class: 'mono view-text'});
    var note = el('div', {class: 'muted view-note'}, '加载中…');
    append(viewer,
      el('div', {class: 'view-head'},
        el('h3', null, '文件: ' + name),
        el('span', {class: 'muted'}, isNum(f.size) ? div(f.size, 1024, 1) + ' KB' : ''),
        el('a', {class: 'view-download', href: fileURL(dir, name), download: name}, '下载'),
        close),
      note, body);
    viewer.hidden = false;
    viewer.scrollIntoView({block: 'nearest'});
    return getTextCapped('/api/incident/file?dir=' + q(dir) + '&name=' + q(name), VIEW_MAX_BYTES).then(function (r) {
      if (viewer.token !== token || seq !== detailSeq) return;
      if (r === null) { note.textContent = '无法读取该文件'; return; }
      if (r.text.slice(0, 8192).indexOf('\u0000') >= 0) {
        note.textContent = '二进制文件，请下载查看';
        return;
      }
      note.textContent = r.truncated ? '文件较大，只显示前 ' + (VIEW_MAX_BYTES >> 20) + ' MB；完整内容请下载' : '';
      note.hidden = !r.truncated;
      body.textContent = r.text;
    });
  }

  // ------------------------------------------------------------ flame graph

  // Bounds on one flame graph, whatever the file holds: the folded text read, the
  // distinct frames kept and the frames drawn at one zoom.
  var FLAME_MAX_BYTES = 8 << 20;
  var FLAME_MAX_NODES = 100000;
  var FLAME_MAX_RECTS = 3000;
  var FLAME_MIN_PX = 0.5;  // narrower frames, and everything above them, are not drawn
  var FLAME_ROW = 18;
  var SVG_NS = 'http://www.w3.org/2000/svg';

  // "root;...;leaf <count>" lines as a tree of {name, value, depth, parent, children};
  // other lines are skipped. Past FLAME_MAX_NODES frames a stack's count stays with
  // the deepest frame already known.
  function parseFolded(source, truncated) {
    var root = {name: 'all', value: 0, depth: 0, parent: null, children: new Map()};
    var nodes = 1, capped = false;
    var lines = source.split('\n');
    if (truncated) lines.pop();  // cut in the middle
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i];
      var sp = line.lastIndexOf(' ');
      if (sp <= 0) continue;
      var count = Number(line.slice(sp + 1));
      if (!isNum(count) || count <= 0) continue;
      var names = line.slice(0, sp).split(';');
      root.value += count;
      var node = root;
      for (var k = 0; k < names.length; k++) {
        var child = node.children.get(names[k]);
        if (!child) {
          if (nodes >= FLAME_MAX_NODES) { capped = true; break; }
          child = {name: names[k], value: 0, depth: node.depth + 1, parent: node, children: new Map()};
          node.children.set(names[k], child);
          nodes++;
        }
        child.value += count;
        node = child;
      }
    }
    return {root: root, nodes: nodes, partial: capped || truncated};
  }

  function sortedChildren(node) {
    if (!node.sorted) {
      node.sorted = Array.from(node.children.values()).sort(function (a, b) {
        return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
      });
    }
    return node.sorted;
  }

  function amount(v, unit) {
    if (unit !== 'bytes') return Math.round(v) + ' 样本';
    if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MiB';
    if (v >= 1024) return (v / 1024).toFixed(1) + ' KiB';
    return Math.round(v) + ' B';
  }

  // A warm colour that stays the same for a name across zooms and graphs.
  function flameColor(name) {
    var h = 0;
    for (var i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
    return 'rgb(' + (205 + h % 50) + ',' + (80 + (h >>> 8) % 150) + ',' + ((h >>> 16) % 55) + ')';
  }

  // An interactive flame graph (root on top) of a parsed tree in box: a click on a
  // frame zooms into it, a click on a frame below the zoomed one zooms out to it,
  // the reset button shows everything; hovering tells name, amount and percent.
  function flameGraph(box, tree, unit) {
    var total = tree.root.value;
    var reset = el('button', {type: 'button', class: 'flame-reset'}, '重置缩放');
    var info = el('div', {class: 'flame-info mono'});
    var note = el('div', {class: 'flame-note muted'});
    var holder = el('div', {class: 'flame-box'});
    append(box, el('div', {class: 'flame-bar'}, reset, info), holder, note);
    var shown = [];
    var zoomed = tree.root;

    function describe(n) {
      return n.name + ' — ' + amount(n.value, unit) + ' (' + (total > 0 ? (100 * n.value / total).toFixed(2) : '0.00') + '%)';
    }
    function idle() { info.textContent = zoomed === tree.root ? '点击帧可放大 · ' + describe(tree.root) : '已放大: ' + describe(zoomed); }

    function frame(svg, n, x, w, depth, ancestor) {
      var g = document.createElementNS(SVG_NS, 'g');
      g.setAttribute('class', ancestor ? 'frame anc' : 'frame');
      g.setAttribute('data-i', String(shown.length));
      shown.push(n);
      var r = document.createElementNS(SVG_NS, 'rect');
      r.setAttribute('x', x.toFixed(2));
      r.setAttribute('y', String(depth * FLAME_ROW));
      r.setAttribute('width', Math.max(0.1, w - 0.5).toFixed(2));
      r.setAttribute('height', String(FLAME_ROW - 1));
      r.setAttribute('fill', n === tree.root ? '#8a96a3' : flameColor(n.name));
      var t = document.createElementNS(SVG_NS, 'title');
      t.textContent = describe(n);
      g.appendChild(t);
      g.appendChild(r);
      var fit = Math.floor((w - 6) / 6.6);
      if (fit >= 3) {
        var label = document.createElementNS(SVG_NS, 'text');
        label.setAttribute('x', (x + 3).toFixed(2));
        label.setAttribute('y', String(depth * FLAME_ROW + 13));
        label.textContent = n.name.length > fit ? n.name.slice(0, fit - 1) + '…' : n.name;
        g.appendChild(label);
      }
      svg.appendChild(g);
    }

    function draw() {
      clear(holder);
      shown = [];
      var width = holder.clientWidth || 1000;
      var svg = document.createElementNS(SVG_NS, 'svg');
      var chain = [];
      for (var a = zoomed.parent; a; a = a.parent) chain.unshift(a);
      chain.forEach(function (n) { frame(svg, n, 0, width, n.depth, true); });
      // Breadth first, so that the frame cap cuts the deepest frames, not one side.
      var scale = zoomed.value > 0 ? width / zoomed.value : 0;
      var queue = [{n: zoomed, x: 0}];
      var maxDepth = zoomed.depth, cut = false;
      for (var i = 0; i < queue.length; i++) {
        var item = queue[i], w = item.n.value * scale;
        if (w < FLAME_MIN_PX) continue;
        if (shown.length >= FLAME_MAX_RECTS) { cut = true; break; }
        frame(svg, item.n, item.x, w, item.n.depth, false);
        if (item.n.depth > maxDepth) maxDepth = item.n.depth;
        var cx = item.x;
        sortedChildren(item.n).forEach(function (c) {
          queue.push({n: c, x: cx});
          cx += c.value * scale;
        });
      }
      svg.setAttribute('width', String(width));
      svg.setAttribute('height', String((maxDepth + 1) * FLAME_ROW));
      holder.appendChild(svg);
      var notes = [];
      if (tree.partial) notes.push('文件较大，只读入了部分栈');
      if (cut) notes.push('只画出 ' + FLAME_MAX_RECTS + ' 个帧，放大可看到更多');
      note.textContent = notes.join('；');
      note.hidden = notes.length === 0;
      idle();
    }

    function nodeOf(target) {
      var g = target && target.closest ? target.closest('g.frame') : null;
      return g ? shown[Number(g.getAttribute('data-i'))] : null;
    }
    holder.addEventListener('click', function (ev) {
      var n = nodeOf(ev.target);
      if (!n || n === zoomed) return;
      zoomed = n;
      draw();
    });
    holder.addEventListener('mouseover', function (ev) {
      var n = nodeOf(ev.target);
      if (n) info.textContent = describe(n);
    });
    holder.addEventListener('mouseleave', idle);
    reset.addEventListener('click', function () {
      zoomed = tree.root;
      draw();
    });
    draw();
  }

  function loadFlame(block, dir, name, unit, seq) {
    return getTextCapped('/api/incident/file?dir=' + q(dir) + '&name=' + q(name), FLAME_MAX_BYTES).then(function (r) {
      if (seq !== detailSeq) return;
      var wait = block.querySelector('.muted');
      if (r === null) { wait.textContent = '无法读取 ' + name; return; }
      var tree = parseFolded(r.text, r.truncated);
      if (tree.root.value <= 0) { wait.textContent = '没有栈样本'; return; }
      block.removeChild(wait);
      flameGraph(block, tree, unit);
    });
  }

  // ------------------------------------------------------------ history

  // history.csv: "time,pid,comm,cpu_pct,rss_kb", one row per second per recorded
  // process and pid 0 "(system)" for the whole machine (CPU of all cores, used
  // memory); drawn as the minutes before the trigger.
  var HISTORY_MAX_BYTES = 8 << 20;
  var HISTORY_MAX_PROCS = 3;  // drawn when no suspect was recorded
  var SYSTEM_COLOR = '#d7dde3';
  var TRIGGER_COLOR = '#ff5c5c';

  // The fields of one CSV line; a quoted field may hold commas and doubled quotes.
  function csvFields(line) {
    var out = [], cur = '', quoted = false;
    for (var i = 0; i < line.length; i++) {
      var c = line[i];
      if (quoted) {
        if (c === '"' && line[i + 1] === '"') { cur += '"'; i++; } else if (c === '"') quoted = false; else cur += c;
      } else if (c === '"') {
        quoted = true;
      } else if (c === ',') {
        out.push(cur);
        cur = '';
      } else if (c !== '\r') {
        cur += c;
      }
    }
    out.push(cur);
    return out;
  }

  function field(v) { return v === undefined || v.trim() === '' ? NaN : Number(v); }

  // {procs: Map pid -> {pid, comm, cpu: [[t, %]], mem: [[t, MiB]], peakCPU, peakMem}, t0, t1},
  // or null without the expected columns.
  function parseHistory(source, truncated) {
    var lines = source.split('\n');
    if (truncated) lines.pop();
    var col = {};
    csvFields(lines[0] || '').forEach(function (h, i) { col[h.trim()] = i; });
    if (col.time === undefined || col.pid === undefined || col.cpu_pct === undefined || col.rss_kb === undefined) return null;
    var procs = new Map(), t0 = Infinity, t1 = -Infinity;
    for (var i = 1; i < lines.length; i++) {
      if (!lines[i]) continue;
      var f = csvFields(lines[i]);
      var t = field(f[col.time]), pid = field(f[col.pid]), cpu = field(f[col.cpu_pct]), rss = field(f[col.rss_kb]);
      if (!isNum(t) || !isNum(pid)) continue;
      var p = procs.get(pid);
      if (!p) {
        p = {pid: pid, comm: '', cpu: [], mem: [], peakCPU: 0, peakMem: 0};
        procs.set(pid, p);
      }
      if (col.comm !== undefined && f[col.comm]) p.comm = f[col.comm];
      if (isNum(cpu)) { p.cpu.push([t, cpu]); p.peakCPU = Math.max(p.peakCPU, cpu); }
      if (isNum(rss)) { p.mem.push([t, rss / 1024]); p.peakMem = Math.max(p.peakMem, rss / 1024); }
      if (t < t0) t0 = t;
      if (t > t1) t1 = t;
    }
    return {procs: procs, t0: t0, t1: t1};
  }

  // datasets: [{points: [[t, y]...], color}], placed by time; a gap of more than
  // 3 s (the process was not among the recorded ones) breaks the line. The trigger
  // is a dashed red line labelled 触发; the x labels count minutes before it.
  function drawTimeChart(canvas, datasets, opts) {
    var c = prepareCanvas(canvas);
    if (!c) return;
    var ctx = c.ctx, w = c.w, h = c.h;
    var left = 48, right = 10, top = 16, bottom = 18;
    var pw = Math.max(1, w - left - right), ph = Math.max(1, h - top - bottom);
    var max = 0;
    datasets.forEach(function (ds) { ds.points.forEach(function (p) { if (p[1] > max) max = p[1]; }); });
    var ymax = opts.ymin && max <= opts.ymin ? opts.ymin : autoRange(max);
    var t0 = opts.t0, span = Math.max(1, opts.t1 - opts.t0);
    function X(t) { return left + pw * (t - t0) / span; }
    function Y(v) { return top + ph * (1 - Math.min(v, ymax) / ymax); }

    drawGrid(ctx, left, top, pw, ph, ymax);
    var step = span > 900 ? 300 : span > 360 ? 120 : span > 150 ? 60 : 30;
    ctx.textBaseline = 'alphabetic';
    for (var k = 0; opts.trigger - k * step >= t0; k++) {
      var s = k * step;
      var lx = X(opts.trigger - s);
      if (lx > left + pw + 0.5) continue;
      ctx.fillText(s === 0 ? '0' : s % 60 === 0 ? '-' + s / 60 + 'm' : '-' + s + 's', lx - 8, h - 4);
    }

    ctx.lineWidth = 1.6;
    datasets.forEach(function (ds) {
      if (!ds.points.length) return;
      ctx.strokeStyle = ds.color;
      ctx.beginPath();
      var last = null;
      ds.points.forEach(function (p) {
        if (last === null || p[0] - last > 3) ctx.moveTo(X(p[0]), Y(p[1])); else ctx.lineTo(X(p[0]), Y(p[1]));
        last = p[0];
      });
      ctx.stroke();
    });

    var tx = Math.round(X(opts.trigger)) + 0.5;
    ctx.strokeStyle = TRIGGER_COLOR;
    ctx.lineWidth = 1.5;
    ctx.setLineDash([4, 3]);
    ctx.beginPath();
    ctx.moveTo(tx, top);
    ctx.lineTo(tx, top + ph);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = TRIGGER_COLOR;
    ctx.fillText('触发', Math.min(tx + 3, w - 26), top - 4);
  }

  function loadHistory(box, dir, d, b, seq) {
    return getTextCapped('/api/incident/file?dir=' + q(dir) + '&name=history.csv', HISTORY_MAX_BYTES).then(function (r) {
      if (seq !== detailSeq) return;
      clear(box);
      var hist = r === null ? null : parseHistory(r.text, r.truncated);
      if (!hist || !isFinite(hist.t0)) {
        append(box, el('div', {class: 'muted'}, r === null ? '无法读取 history.csv' : 'history.csv 中没有样本'));
        return;
      }
      // The trigger as the detail tells it, when it falls among the rows (a record
      // without a capture time gives 0); else the last row.
      var told = isNum(d.trigger_time) ? d.trigger_time : b.trigger_time;
      var trigger = isNum(told) && told >= hist.t0 && told <= hist.t1 + 600 ? told : hist.t1;
      var suspects = list(b.suspects).map(obj);
      var picked = suspects.map(function (s) { return hist.procs.get(Number(s.pid)); }).filter(Boolean);
      var fallback = !picked.length;
      if (fallback) {
        // No suspect among the recorded processes: the heaviest ones by the incident's kind.
        var byMem = /mem/.test(text(b.kind));
        picked = Array.from(hist.procs.values()).filter(function (p) { return p.pid !== 0; })
          .sort(function (x, y) { return byMem ? y.peakMem - x.peakMem : y.peakCPU - x.peakCPU; })
          .slice(0, HISTORY_MAX_PROCS);
      }
      var system = hist.procs.get(0);
      var opts = {t0: hist.t0, t1: Math.max(hist.t1, trigger), trigger: trigger};
      function service(pid) {
        var s = suspects.filter(function (x) { return Number(x.pid) === pid; })[0];
        return s && s.service ? text(s.service) + ' · ' : '';
      }
      var legend = el('div', {class: 'legend'});
      if (system) {
        append(legend, el('span', {class: 'legend-item'}, el('span', {class: 'swatch', style: 'background:' + SYSTEM_COLOR}), '整机'));
      }
      picked.forEach(function (p, i) {
        append(legend, el('span', {class: 'legend-item'}, el('span', {class: 'swatch', style: 'background:' + PALETTE[i % 8]}),
          service(p.pid) + (p.comm || '?') + ' #' + p.pid));
      });
      var minutes = Math.round((opts.t1 - opts.t0) / 60);
      append(box,
        el('div', {class: 'muted'}, '触发前约 ' + minutes + ' 分钟，每秒一点' +
          (fallback ? '；嫌疑进程不在记录中，画的是占用最高的进程' : '')),
        el('h4', null, 'CPU %（整机为全部核的占比）'),
        el('canvas', {id: 'hist-cpu', class: 'chart', style: 'height:180px'}),
        legend,
        el('div', {class: 'grid2'},
          el('div', null, el('h4', null, '进程内存 RSS (MiB)'), el('canvas', {id: 'hist-rss', class: 'chart', style: 'height:160px'})),
          el('div', null, el('h4', null, '整机已用内存 (MiB)'), el('canvas', {id: 'hist-sysmem', class: 'chart', style: 'height:160px'}))));
      var cpu = picked.map(function (p, i) { return {points: p.cpu, color: PALETTE[i % 8]}; });
      if (system) cpu.unshift({points: system.cpu, color: SYSTEM_COLOR});
      drawTimeChart($('hist-cpu'), cpu, Object.assign({ymin: 100}, opts));
      drawTimeChart($('hist-rss'), picked.map(function (p, i) { return {points: p.mem, color: PALETTE[i % 8]}; }), opts);
      drawTimeChart($('hist-sysmem'), system ? [{points: system.mem, color: SYSTEM_COLOR}] : [], opts);
    });
  }

  // ------------------------------------------------------------ reports

  function loadReports() {
    return getJSON('/api/reports').then(function (r) {
      if (!r.ok) return;
      var box = $('report-list');
      clear(box);
      var entries = list(r.data);
      if (!entries.length) {
        append(box, el('div', {class: 'muted'}, '暂无报告'));
        return;
      }
      entries.forEach(function (e) {
        e = obj(e);
        var row = el('div', {class: 'report-item'},
          text(e.date) + ' ' + text(e.hour) + ':00' + (e.manual === true ? ' (手动)' : ''));
        row.addEventListener('click', function () {
          Array.prototype.forEach.call(box.querySelectorAll('.report-item'), function (n) { n.classList.remove('active'); });
          row.classList.add('active');
          loadReport(text(e.date), text(e.file));
        });
        append(box, row);
      });
    });
  }

  function loadReport(date, file) {
    var seq = ++reportSeq;
    return getText('/api/report?date=' + q(date) + '&file=' + q(file)).then(function (body) {
      if (body === null || seq !== reportSeq) return;
      $('report-text').textContent = body;
    });
  }

  function generateReport() {
    var button = $('report-now');
    button.disabled = true;
    return fetch(url('/api/report/now'), {method: 'POST'}).then(function (res) {
      explainRefusal(res);
      return res.json();
    }).then(function (data) {
      data = obj(data);
      if (data.path) window.alert('已生成: ' + text(data.path));
      else window.alert('失败: ' + (text(data.error) || '?'));
      return loadReports();
    }).then(null, function () {
      // No JSON answer (reports disabled, or no connection): nothing to tell.
    }).then(function () { button.disabled = false; });
  }

  // ------------------------------------------------------------ delivery log

  var DELIVERY_STATES = {
    delivered: ['已送达', 'badge ok'],
    retrying: ['重试中', 'badge warn'],
    given_up: ['已放弃', 'badge strong'],
    dropped: ['已丢弃', 'badge']
  };

  function loadNotifications() {
    return getJSON('/api/notifications').then(function (r) {
      // A daemon without the delivery log answers 404: nothing to show.
      if (r.ok) renderNotifications(r.data);
      else if (r.status === 404) renderNotifications({});
    });
  }

  function renderNotifications(data) {
    data = obj(data);
    var queue = [];
    if (isNum(data.queue_depth)) queue.push('待发送 ' + num(data.queue_depth, 0) + ' 条');
    if (isNum(data.spooled)) queue.push('磁盘暂存 ' + num(data.spooled, 0) + ' 条');
    $('notify-queue').textContent = queue.join(' · ');
    // Newest first, entries of the same second in the order given.
    var entries = list(data.entries).map(obj).slice().sort(function (a, b) {
      var x = text(a.time), y = text(b.time);
      return x > y ? -1 : x < y ? 1 : 0;
    });
    var body = document.querySelector('#notify-table tbody');
    clear(body);
    entries.forEach(function (e) {
      var st = DELIVERY_STATES[text(e.state)] || [text(e.state), 'badge'];
      append(body, el('tr', {'data-state': text(e.state)},
        el('td', null, text(e.time)),
        el('td', null, text(e.source)),
        el('td', null, text(e.channel)),
        el('td', null, el('span', {class: st[1]}, st[0])),
        el('td', null, num(e.attempt, 0)),
        el('td', null, text(e.title)),
        el('td', {class: 'muted'}, text(e.reason))));
    });
    $('notify-empty').hidden = entries.length > 0;
  }

  // ------------------------------------------------------------ tabs

  var loaders = {
    overview: function () { return once('overview', loadOverview); },
    metrics: function () { return once('metrics', loadMetrics); },
    security: function () { return once('security', loadThreats); },
    incidents: function () { return once('incidents', loadIncidents); },
    reports: function () { return once('reports', loadReports); },
    notifications: function () { return once('notifications', loadNotifications); }
  };

  function showTab(key) {
    if (!loaders[key]) return;
    activeTab = key;
    Array.prototype.forEach.call(document.querySelectorAll('.nav-item'), function (n) {
      n.classList.toggle('active', n.getAttribute('data-tab') === key);
    });
    Array.prototype.forEach.call(document.querySelectorAll('section.tab'), function (s) {
      var on = s.getAttribute('data-tab') === key;
      s.classList.toggle('active', on);
      s.hidden = !on;
    });
    loaders[key]();
  }

  // ------------------------------------------------------------ addresses

  // Every view has an address in the fragment, so that links, bookmarks and the
  // back button reach it: #<tab>, #incidents/<dir> (an incident's detail) and
  // #incidents/<dir>/<file> (one of its evidence files in the text view); each
  // part percent-encoded. Anything else is the overview.
  function parseAddress(hash) {
    var parts = hash.replace(/^#/, '').split('/').map(function (p) {
      try { return decodeURIComponent(p); } catch (e) { return ''; }
    });
    var known = Object.prototype.hasOwnProperty.call(loaders, parts[0]);
    var r = {tab: known ? parts[0] : 'overview', dir: '', file: ''};
    if (r.tab === 'incidents' && parts.length >= 2 && parts[1]) {
      r.dir = parts[1];
      if (parts.length === 3) r.file = parts[2];
    }
    return r;
  }

  function addressOf(r) {
    var h = '#' + r.tab;
    if (r.dir) h += '/' + encodeURIComponent(r.dir);
    if (r.dir && r.file) h += '/' + encodeURIComponent(r.file);
    return h;
  }

  // Records the view just shown as the address: a new history entry, or in place
  // of the current one.
  function setAddress(r, replace) {
    route = r;
    var h = addressOf(r);
    if (location.hash === h) return;
    if (replace) history.replaceState(null, '', h); else history.pushState(null, '', h);
  }

  // Shows the view an address names (at start, and on back, forward or a new
  // fragment), reusing what is already shown.
  function showAddress(r) {
    route = r;
    if (r.tab !== activeTab) showTab(r.tab);
    if (r.tab !== 'incidents') return;
    if (!r.dir) { closeDetail(); return; }
    if (!detail || detail.dir !== r.dir) {
      clearDetail();
      loadDetail(r.dir, r.file);
      return;
    }
    if (r.file) detail.open(r.file); else detail.closeFile();
  }

  // Back and forward fire popstate and, between different fragments, hashchange as
  // well: the second finds its view shown already.
  function addressChanged() {
    var r = parseAddress(location.hash);
    if (addressOf(r) !== addressOf(route)) showAddress(r);
  }
  window.addEventListener('popstate', addressChanged);
  window.addEventListener('hashchange', addressChanged);

  Array.prototype.forEach.call(document.querySelectorAll('.nav-item'), function (n) {
    n.addEventListener('click', function () {
      var key = n.getAttribute('data-tab');
      setAddress({tab: key, dir: '', file: ''});
      showTab(key);
    });
  });
  $('threats-refresh').addEventListener('click', loaders.security);
  $('incidents-refresh').addEventListener('click', function () {
    return once('incidents', function () { return loadIncidents(true); });
  });
  $('kind').addEventListener('change', function () {
    renderIncidents();
    closeDetail();
  });
  $('reports-refresh').addEventListener('click', loaders.reports);
  $('report-now').addEventListener('click', generateReport);
  $('notify-refresh').addEventListener('click', loaders.notifications);

  setInterval(function () {
    if (activeTab === 'overview') loaders.overview();
    if (activeTab === 'metrics') loaders.metrics();
    if (activeTab === 'notifications') loaders.notifications();
  }, REFRESH_MS);

  // For tests and the benchmark scripts: the chart and flame graph routines, the
  // loaders and the status request (settled once the notices are set).
  window.vesk = {drawChart: drawChart, renderLive: renderLive, loaders: loaders, showTab: showTab,
    parseFolded: parseFolded, flameGraph: flameGraph, status: loadStatus()};

  showAddress(parseAddress(location.hash));
})();
