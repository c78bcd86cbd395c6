// Draws the report from the JSON block in the page: the charts from the
// summaries the station computed, and the DUT table with its filters, its
// search and each DUT's attempts.
(function () {
  'use strict';
  var block = JSON.parse(document.getElementById('report-data').textContent);
  var data = block.summary;
  data.base_ms = block.base_ms;
  data.undetailed = block.undetailed;
  // The DUTs' lines as the station wrote them (lines.h), as rows:
  // [dut, station, slot, attempts, first, final, cause, start, last, ms, line].
  data.duts = (function () {
    var t = block.tables;
    var rows = [];
    var serial = '';
    var at = 0;
    block.duts.forEach(function (l, i) {
      serial = serial.slice(0, l[0]) + l[1];
      if (l[4] !== null) { at += l[4]; }
      var plain = l.length === 6;
      rows.push([serial, t.stations[l[2]], t.slots[l[3]], plain ? 1 : l[6],
        plain ? 'PASS' : t.outcomes[l[7]], plain ? 'PASS' : t.outcomes[l[8]],
        plain || l[9] === null ? null : t.causes[l[9]], l[4] === null ? null : at,
        plain || l[10] === null || l[4] === null ? null : at + l[10], l[5], i]);
    });
    return rows;
  })();
  (function () {
    var t = block.tables;
    function of(table) {
      return function (i) { return i === null || i === undefined ? null : table[i]; };
    }
    var station = of(t.stations), slot = of(t.slots), outcome = of(t.outcomes),
      cause = of(t.causes), word = of(t.words);
    data.figures.hours = data.figures.hours.map(function (h) {
      return { station: station(h[0]), hour: h[1] === null ? null : h[1] * 3600 * 1000,
        yield: h[2], judged: h[3] };
    });
    data.details = {};
    block.details.forEach(function (a) {
      (data.details[a[0]] = data.details[a[0]] || []).push({ run_id: a[1], start: a[2],
        station: station(a[3]), slot: slot(a[4]), outcome: outcome(a[5]), cause: cause(a[6]),
        duration_ms: a[7],
        steps: a[8].map(function (s) { return [word(s[0]), s[1], outcome(s[2]), cause(s[3])]; }),
        limits: a[9].map(function (l) {
          return [word(l[0]), word(l[1]), word(l[2]), l[3], l[4], l[5], outcome(l[6])];
        }),
        log: a[10] });
    });
  })();
  var colours = { pass: '#1e8449', fail: '#c0392b', error: '#b9770e', limit: '#7b241c',
    accent: '#2e6da4', muted: '#5b6670' };
  var stationColours = ['#2e6da4', '#d35400', '#16a085', '#8e44ad', '#7f8c8d', '#b7950b',
    '#2c3e50', '#e84393', '#27ae60', '#6c5ce7'];
  Chart.defaults.animation = false;
  Chart.defaults.maintainAspectRatio = false;
  Chart.defaults.font.size = 13;

  var zone = data.window.zone;
  var clock;
  try {
    clock = new Intl.DateTimeFormat('en-GB', { timeZone: zone, month: 'short', day: 'numeric',
      hour: '2-digit', minute: '2-digit' });
  } catch (e) {
    clock = new Intl.DateTimeFormat('en-GB', { month: 'short', day: 'numeric', hour: '2-digit',
      minute: '2-digit' });
  }
  // "2026-12-24 07:00:24" in the line's zone.
  var stamp;
  try {
    stamp = new Intl.DateTimeFormat('sv-SE', { timeZone: zone, year: 'numeric', month: '2-digit',
      day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' });
  } catch (e) {
    stamp = new Intl.DateTimeFormat('sv-SE', { year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }
  function at(s) { return s === null ? '' : stamp.format(new Date(data.base_ms + 1000 * s)); }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) { e.textContent = String(text); }
    if (cls) { e.className = cls; }
    return e;
  }
  function name(v) { return v === null || v === undefined ? '(none)' : String(v); }

  var stations = data.figures.stations.map(function (s) { return name(s.station); });
  function stationColour(s) {
    var i = stations.indexOf(name(s));
    return stationColours[(i < 0 ? 0 : i) % stationColours.length];
  }

  // Vertical lines at x values (limits), with their labels.
  var limitLines = {
    id: 'limitLines',
    afterDatasetsDraw: function (chart, args, options) {
      var lines = options.lines || [];
      var x = chart.scales.x;
      var area = chart.chartArea;
      var ctx = chart.ctx;
      chart.$limitLines = [];
      ctx.save();
      ctx.strokeStyle = colours.limit;
      ctx.fillStyle = colours.limit;
      ctx.lineWidth = 3;
      ctx.font = 'bold 12px system-ui, sans-serif';
      lines.forEach(function (line, i) {
        var px = x.getPixelForValue(line.at);
        ctx.beginPath();
        ctx.moveTo(px, area.top);
        ctx.lineTo(px, area.bottom);
        ctx.stroke();
        ctx.fillText(line.label, Math.min(px + 4, area.right - 60), area.top + 14 + 16 * i);
        chart.$limitLines.push({ x: px, top: area.top, bottom: area.bottom, label: line.label });
      });
      ctx.restore();
    }
  };

  var charts = [];
  function draw(canvas, config) {
    if (!canvas) { return; }
    config.options = config.options || {};
    config.options.animation = false;
    config.options.responsive = true;
    charts.push(new Chart(canvas, config));
  }
  function byId(id) { return document.getElementById(id); }

  // Yield over time: a point per station and hour with a verdict, a gap
  // wherever an hour had none.
  (function () {
    var hour = 3600 * 1000;
    var per = {};
    data.figures.hours.forEach(function (h) {
      if (h.hour === null || h.yield === null) { return; }
      var s = name(h.station);
      (per[s] = per[s] || []).push({ x: h.hour, y: h.yield, n: h.judged });
    });
    var datasets = Object.keys(per).sort().map(function (s) {
      var points = [];
      per[s].sort(function (a, b) { return a.x - b.x; }).forEach(function (p, i, all) {
        if (i > 0 && p.x - all[i - 1].x > hour) { points.push({ x: all[i - 1].x + hour, y: null }); }
        points.push(p);
      });
      return { label: s, data: points, borderColor: stationColour(s),
        backgroundColor: stationColour(s), spanGaps: false, pointRadius: 2, tension: 0 };
    });
    draw(byId('chart-yield'), {
      type: 'line', data: { datasets: datasets },
      options: {
        parsing: false,
        scales: {
          x: { type: 'linear', title: { display: true, text: 'hour (' + zone + ')' },
            ticks: { callback: function (v) { return clock.format(new Date(v)); },
              maxTicksLimit: 12 } },
          y: { min: 0, max: 100, title: { display: true, text: 'final yield %' } }
        }
      }
    });
  })();

  function sumCauses(outcomes) {
    var by = {};
    data.causes.forEach(function (c) {
      if (outcomes.indexOf(c.outcome) >= 0) { by[c.cause] = (by[c.cause] || 0) + c.count; }
    });
    return Object.keys(by).map(function (k) { return { cause: k, count: by[k] }; })
      .sort(function (a, b) { return b.count - a.count || (a.cause < b.cause ? -1 : 1); });
  }
  var failures = sumCauses(['FAIL']);
  var total = failures.reduce(function (t, c) { return t + c.count; }, 0);
  var running = 0;
  draw(byId('chart-causes'), {
    type: 'bar',
    data: {
      labels: failures.map(function (c) { return c.cause; }),
      datasets: [
        { type: 'bar', label: 'FAIL attempts', data: failures.map(function (c) { return c.count; }),
          backgroundColor: colours.fail, yAxisID: 'y' },
        { type: 'line', label: 'cumulative %', yAxisID: 'y2', borderColor: colours.muted,
          backgroundColor: colours.muted,
          data: failures.map(function (c) { running += c.count; return 100 * running / total; }) }
      ]
    },
    options: { scales: { y: { beginAtZero: true, ticks: { precision: 0 } },
      y2: { position: 'right', min: 0, max: 100, grid: { drawOnChartArea: false } } } }
  });
  var errors = sumCauses(['ERROR', 'ABORTED']);
  draw(byId('chart-errors'), {
    type: 'bar',
    data: { labels: errors.map(function (c) { return c.cause; }),
      datasets: [{ label: 'attempts', data: errors.map(function (c) { return c.count; }),
        backgroundColor: colours.error }] },
    options: { indexAxis: 'y', plugins: { legend: { display: false } },
      scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } }
  });

  // One chart per reference access point and band, a line per station.
  (function () {
    var groups = {};
    data.signals.forEach(function (s) {
      var key = name(s.name) + '\u0000' + name(s.band);
      var g = groups[key] = groups[key] || { name: name(s.name), band: s.band, per: {},
        unmeasured: 0, min: null, max: null };
      if (s.min !== null) { g.min = g.min === null ? s.min : Math.min(g.min, s.min); }
      if (s.max !== null) { g.max = g.max === null ? s.max : Math.max(g.max, s.max); }
      if (s.value === null) { g.unmeasured += s.count; return; }
      (g.per[name(s.station)] = g.per[name(s.station)] || []).push({ x: s.value, y: s.count });
    });
    var holder = byId('signal-charts');
    Object.keys(groups).sort().forEach(function (key, i) {
      var g = groups[key];
      var card = el('div', null, 'signal');
      card.setAttribute('data-reference', g.name);
      card.appendChild(el('h3', g.name + ' ' + (g.band === null ? 'no band' : g.band + ' GHz')));
      card.appendChild(el('p', 'limits: ' + (g.min === null ? 'none' : g.min + ' dBm') + ' to ' +
        (g.max === null ? 'none' : g.max + ' dBm') +
        (g.unmeasured ? '; not measured ' + g.unmeasured : ''), 'limits'));
      var box = el('div', null, 'chart');
      var canvas = el('canvas');
      canvas.id = 'chart-signal-' + i;
      box.appendChild(canvas);
      card.appendChild(box);
      holder.appendChild(card);
      var lines = [];
      if (g.min !== null) { lines.push({ at: g.min, label: 'min ' + g.min }); }
      if (g.max !== null) { lines.push({ at: g.max, label: 'max ' + g.max }); }
      draw(canvas, {
        type: 'line',
        data: { datasets: Object.keys(g.per).sort().map(function (s) {
          return { label: s, data: g.per[s].sort(function (a, b) { return a.x - b.x; }),
            borderColor: stationColour(s), backgroundColor: stationColour(s), pointRadius: 2 };
        }) },
        options: { parsing: false, plugins: { limitLines: { lines: lines } },
          scales: { x: { type: 'linear', title: { display: true, text: 'signal (dBm)' },
            // The limits stay in sight, however the signals fall.
            suggestedMin: g.min === null ? undefined : g.min - 5,
            suggestedMax: g.max === null ? undefined : g.max + 5 },
            y: { beginAtZero: true, title: { display: true, text: 'attempts' },
              ticks: { precision: 0 } } } },
        plugins: [limitLines]
      });
    });
  })();

  (function () {
    var per = {};
    data.durations.forEach(function (d) {
      (per[name(d.station)] = per[name(d.station)] || []).push({ x: d.second, y: d.count });
    });
    draw(byId('chart-durations'), {
      type: 'line',
      data: { datasets: Object.keys(per).sort().map(function (s) {
        return { label: s, data: per[s], borderColor: stationColour(s),
          backgroundColor: stationColour(s), pointRadius: 2 };
      }) },
      options: { parsing: false, scales: {
        x: { type: 'linear', title: { display: true, text: 'test time (s)' } },
        y: { beginAtZero: true, title: { display: true, text: 'attempts' },
          ticks: { precision: 0 } } } }
    });
  })();

  // The DUT table: folded to a page of rows, filtered, searched; a row
  // opens its DUT's attempts.
  var D = { dut: 0, station: 1, slot: 2, attempts: 3, first: 4, final: 5, cause: 6, start: 7,
    last: 8, ms: 9, line: 10 };
  var fold = 100;
  var shown = fold;
  var body = document.querySelector('#dut-table tbody');
  function options(select, values) {
    values.forEach(function (v) { select.appendChild(el('option', v)); });
  }
  options(byId('f-station'), stations);
  var causeSet = {};
  data.duts.forEach(function (d) { if (d[D.cause] !== null) { causeSet[d[D.cause]] = 1; } });
  options(byId('f-cause'), Object.keys(causeSet).sort());

  // The filters as they stand, read once for every row.
  function matcher() {
    var station = byId('f-station').value;
    var outcome = byId('f-outcome').value;
    var cause = byId('f-cause').value;
    var serial = byId('f-serial').value.trim();
    return function (d) {
      return matches(d, station, outcome, cause, serial);
    };
  }
  function matches(d, station, outcome, cause, serial) {
    if (station && name(d[D.station]) !== station) { return false; }
    if (outcome === 'retest' ? d[D.attempts] < 2 : outcome && d[D.final] !== outcome) {
      return false;
    }
    if (cause && d[D.cause] !== cause) { return false; }
    return !serial || String(d[D.dut]).indexOf(serial) >= 0;
  }
  function table(head, rows) {
    var t = el('table', null, 'attempt');
    var tr = el('tr');
    head.forEach(function (h) { tr.appendChild(el('th', h)); });
    t.appendChild(el('thead')).appendChild(tr);
    var tb = el('tbody');
    rows.forEach(function (r) {
      var row = el('tr');
      r.forEach(function (c, i) {
        var td = el('td', c === null || c === undefined ? '-' : c);
        if (i === r.length - 1 || head[i] === 'outcome') { td.className = 'outcome ' + c; }
        row.appendChild(td);
      });
      tb.appendChild(row);
    });
    t.appendChild(tb);
    return t;
  }
  function seconds(ms) { return ms === null || ms === undefined ? '-' : (ms / 1000).toFixed(1) + ' s'; }
  function detail(d) {
    var box = el('div', null, 'detail');
    var attempts = data.details[d[D.line]];
    if (!attempts) {
      box.appendChild(el('p', d[D.final] === 'PASS' && d[D.attempts] === 1
        ? 'Passed at its one attempt (' + at(d[D.start]) + ', ' + seconds(d[D.ms]) +
          '): every step and limit passed.'
        : 'Attempts not carried by this page: merrow-station history ' + d[D.dut]));
      return box;
    }
    attempts.forEach(function (a, i) {
      var part = el('div', null, 'attempt');
      part.appendChild(el('h4', 'Attempt ' + (i + 1) + ': ' + a.outcome +
        (a.cause ? ' ' + a.cause : '') + ' at ' + name(a.start) + ', ' + name(a.station) +
        ' ' + name(a.slot) + ', ' + seconds(a.duration_ms) + ' (run ' + a.run_id + ')'));
      part.appendChild(table(['step', 'time', 'outcome', 'cause'], a.steps.map(function (s) {
        return [s[0], seconds(s[1]), s[2], s[3]];
      })));
      if (a.limits.length) {
        part.appendChild(table(['kind', 'name', 'band', 'measured', 'min', 'max', 'outcome'],
          a.limits.map(function (l) { return [l[0], l[1], l[2], l[3], l[4], l[5], l[6]]; })));
      }
      var pre = el('pre', a.log ? a.log : '(no log)', 'log');
      part.appendChild(pre);
      box.appendChild(part);
    });
    return box;
  }
  function toggle(tr, d) {
    var next = tr.nextSibling;
    if (next && next.classList.contains('open')) { body.removeChild(next); return; }
    var row = el('tr', null, 'open');
    var td = el('td');
    td.colSpan = 9;
    td.appendChild(detail(d));
    row.appendChild(td);
    body.insertBefore(row, next);
  }
  function render() {
    while (body.firstChild) { body.removeChild(body.firstChild); }
    var found = data.duts.filter(matcher());
    found.slice(0, shown).forEach(function (d) {
      var tr = el('tr', null, 'dut');
      tr.setAttribute('data-dut', d[D.dut]);
      [d[D.dut], name(d[D.station]), d[D.slot], d[D.attempts], d[D.first], d[D.final],
        d[D.cause] === null ? '' : d[D.cause], at(d[D.start]), at(d[D.last])].forEach(function (c, i) {
        var td = el('td', c, i === 3 ? 'n' : (i === 4 || i === 5 ? 'outcome ' + c : ''));
        tr.appendChild(td);
      });
      tr.addEventListener('click', function () { toggle(tr, d); });
      body.appendChild(tr);
    });
    byId('dut-count').textContent = found.length + ' of ' + data.duts.length + ' DUTs' +
      (found.length > shown ? ', ' + shown + ' shown' : '') +
      (data.undetailed ? '; the attempts of ' + data.undetailed +
        ' more are not in this page (merrow-station history SERIAL)' : '');
    byId('dut-more').hidden = found.length <= shown;
    // A serial found alone opens at once.
    if (found.length === 1 && byId('f-serial').value.trim()) {
      toggle(body.firstChild, found[0]);
    }
  }
  ['f-station', 'f-outcome', 'f-cause', 'f-serial'].forEach(function (id) {
    byId(id).addEventListener('input', function () { shown = fold; render(); });
  });
  byId('dut-more').addEventListener('click', function () { shown += fold; render(); });
  render();

  // Every chart drawn (animation off): the moment the benchmark reads.
  window.merrowReport = { charts: charts, render: render, duts: data.duts, base: data.base_ms,
    drawnAt: performance.now() };
  document.documentElement.setAttribute('data-charts', String(charts.length));
})();
