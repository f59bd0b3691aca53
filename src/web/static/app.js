// vesk console: plain browser scripting, no libraries. Every value that comes
// from the API is put into the page as text (textContent), never as markup.
(function () {
  'use strict';

  var PALETTE = ['#6cb6ff', '#ff9f6c', '#6cffb0', '#ffd76c', '#c98cff', '#ff6c9f', '#6cf0ff', '#b0ff6c'];
  var CPU_COLOR = '#6cb6ff';
  var MEM_COLOR = '#ff9f6c';
  var REFRESH_MS = 5000;

  var activeTab = 'overview';
  var incidents = [];
  var detailSeq = 0;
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
  function append(node, child) {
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

  // {ok, data}: any network error, non-success status or non-JSON body fails.
  function getJSON(path, options) {
    return fetch(url(path), options || {cache: 'no-store'}).then(function (res) {
      if (!res.ok) return {ok: false};
      return res.json().then(function (data) { return {ok: true, data: data}; },
        function () { return {ok: false}; });
    }, function () { return {ok: false}; });
  }
  // The body as text whatever the status; null when the request fails.
  function getText(path) {
    return fetch(url(path), {cache: 'no-store'}).then(function (res) {
      return res.text();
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

  // datasets: [{data: [y...], color}]; opts.ymax fixes the y range.
  function drawChart(canvas, datasets, opts) {
    opts = opts || {};
    var dpr = window.devicePixelRatio || 1;
    var w = canvas.clientWidth || 600;
    var h = canvas.clientHeight || 160;
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    var ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);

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
      ymax = Math.max(1, max * 1.15);
    }
    datasets.forEach(function (ds) { if (ds.data.length > n) n = ds.data.length; });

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
      ctx.fillText((ymax * (4 - i) / 4).toFixed(0), 4, gy);
    }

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

  function loadIncidents() {
    return getJSON('/api/incidents').then(function (r) {
      if (!r.ok) return;
      incidents = list(r.data);
      renderIncidents();
    });
  }

  function suspectsText(inc) {
    var parts = list(inc.suspects).map(function (s) {
      s = obj(s);
      return text(s.service) + '#' + text(s.pid) + '(' + text(s.lang) + ')';
    });
    return parts.length ? parts.join(', ') : '-';
  }

  function firstHotspot(inc) {
    var found = list(inc.suspects).map(function (s) { return text(obj(s).hotspot); })
      .filter(function (h) { return h !== ''; });
    return found.length ? found[0] : '-';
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
        el('td', {class: 'muted'}, firstHotspot(inc)),
        el('td', null, text(inc.status)));
      tr.addEventListener('click', function () { loadDetail(text(inc.dir)); });
      append(body, tr);
    });
    $('incidents-empty').hidden = rows.length > 0;
    detailSeq++;
    clear($('incident-detail'));
  }

  function loadDetail(dir) {
    var seq = ++detailSeq;
    return getJSON('/api/incident?dir=' + q(dir)).then(function (r) {
      if (!r.ok || seq !== detailSeq) return;
      var d = obj(r.data);
      var files = list(d.files).map(obj);
      var hasRepair = files.some(function (f) { return f.name === 'repair.md'; });
      var repair = hasRepair ? getText('/api/incident/file?dir=' + q(dir) + '&name=repair.md') : Promise.resolve(null);
      return repair.then(function (repairText) {
        if (seq !== detailSeq) return;
        renderDetail(dir, obj(d.brief), files, repairText);
      });
    });
  }

  function renderDetail(dir, b, files, repairText) {
    var box = $('incident-detail');
    clear(box);
    var lines = [
      '时间: ' + text(b.datetime),
      '主机: ' + text(b.hostname),
      '系统 CPU/MEM: ' + pct(b.system_cpu) + ' / ' + pct(b.system_mem),
      '降级模式: ' + (b.degraded === true ? 'true' : 'false'),
      '嫌疑进程:'
    ];
    list(b.suspects).forEach(function (s) {
      s = obj(s);
      lines.push('  [' + (text(s.lang) || '-') + '] ' + (text(s.service) || '-') + ' pid=' + text(s.pid) +
        ' cpu=' + pct(s.cpu) + ' mem=' + pct(s.mem));
      if (s.hotspot) lines.push('      ↳ ' + text(s.hotspot));
    });
    var card = el('div', {class: 'card'},
      el('h3', null, text(b.dir || dir) + ' (' + text(b.kind) + ')'),
      el('pre', {class: 'mono'}, lines.join('\n')));
    if (repairText !== null) {
      append(card, el('h3', null, '🛠️ 修复建议报告'));
      append(card, el('pre', {class: 'mono repair'}, repairText));
    }
    var links = el('div', {class: 'files'});
    files.forEach(function (f) {
      append(links, el('a', {href: fileURL(dir, f.name), target: '_blank', rel: 'noopener'},
        text(f.name) + ' (' + div(f.size, 1024, 1) + ' KB)'));
    });
    append(card, links);
    files.forEach(function (f) {
      if (!/\.svg$/.test(text(f.name))) return;
      append(card, el('h3', null, text(f.name)));
      append(card, el('div', {class: 'svgbox'}, el('img', {src: fileURL(dir, f.name), alt: text(f.name)})));
    });
    append(box, card);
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

  // ------------------------------------------------------------ tabs

  var loaders = {
    overview: function () { return once('overview', loadOverview); },
    metrics: function () { return once('metrics', loadMetrics); },
    security: function () { return once('security', loadThreats); },
    incidents: function () { return once('incidents', loadIncidents); },
    reports: function () { return once('reports', loadReports); }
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

  Array.prototype.forEach.call(document.querySelectorAll('.nav-item'), function (n) {
    n.addEventListener('click', function () { showTab(n.getAttribute('data-tab')); });
  });
  $('threats-refresh').addEventListener('click', loaders.security);
  $('incidents-refresh').addEventListener('click', loaders.incidents);
  $('kind').addEventListener('change', renderIncidents);
  $('reports-refresh').addEventListener('click', loaders.reports);
  $('report-now').addEventListener('click', generateReport);

  setInterval(function () {
    if (activeTab === 'overview') loaders.overview();
    if (activeTab === 'metrics') loaders.metrics();
  }, REFRESH_MS);

  // For tests and the benchmark script: the chart routines and the loaders.
  window.vesk = {drawChart: drawChart, renderLive: renderLive, loaders: loaders, showTab: showTab};

  showTab('overview');
})();
