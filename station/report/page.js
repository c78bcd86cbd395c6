// Draws the report's charts from the JSON block in the page. Everything the
// charts show is computed before the page is written; this only draws it.
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('report-data').textContent);
  var colours = {
    pass: '#1e8449', fail: '#c0392b', outside: '#e8a49c', limit: '#7b241c', accent: '#2e6da4',
    muted: '#5b6670'
  };
  var stationColours = ['#2e6da4', '#d35400', '#16a085', '#8e44ad', '#7f8c8d', '#b7950b',
    '#c0392b', '#27ae60', '#2c3e50', '#e84393'];

  Chart.defaults.animation = false;
  Chart.defaults.maintainAspectRatio = false;
  Chart.defaults.font.size = 13;

  // Vertical lines at values of a histogram's axis (its limits), with their
  // labels. The bins are categories of equal width: a value maps linearly
  // onto the axis from the first bin's start.
  var limitLines = {
    id: 'limitLines',
    afterDatasetsDraw: function (chart, args, options) {
      var figure = options.figure;
      if (!figure || !figure.lines || figure.lines.length === 0) {
        return;
      }
      var x = chart.scales.x;
      var area = chart.chartArea;
      var step = (x.right - x.left) / figure.counts.length;
      var ctx = chart.ctx;
      chart.$limitLines = [];
      ctx.save();
      ctx.strokeStyle = colours.limit;
      ctx.fillStyle = colours.limit;
      ctx.lineWidth = 3;
      ctx.font = 'bold 12px system-ui, sans-serif';
      figure.lines.forEach(function (line, i) {
        var px = x.left + (line.at - figure.start) / figure.width * step;
        ctx.beginPath();
        ctx.moveTo(px, area.top);
        ctx.lineTo(px, area.bottom);
        ctx.stroke();
        var w = ctx.measureText(line.label).width;
        var tx = px + 4 + w > area.right ? px - 4 - w : px + 4;
        ctx.fillText(line.label, tx, area.top + 14 + 16 * i);
        chart.$limitLines.push({ x: px, top: area.top, bottom: area.bottom, label: line.label });
      });
      ctx.restore();
    }
  };

  var charts = [];
  function draw(id, config) {
    var canvas = document.getElementById(id);
    if (!canvas) {
      return;
    }
    config.options = config.options || {};
    config.options.animation = false;
    config.options.responsive = true;
    charts.push(new Chart(canvas, config));
  }

  function histogram(figure, title) {
    var fill = figure.counts.map(function (_, i) {
      return figure.outside[i] ? colours.outside : colours.accent;
    });
    draw(figure.canvas, {
      type: 'bar',
      data: {
        labels: figure.labels,
        datasets: [{ label: 'runs', data: figure.counts, backgroundColor: fill,
          categoryPercentage: 1, barPercentage: 0.95 }]
      },
      options: {
        plugins: { legend: { display: false }, limitLines: { figure: figure } },
        scales: {
          x: { title: { display: true, text: title } },
          y: { beginAtZero: true, title: { display: true, text: 'runs' }, ticks: { precision: 0 } }
        }
      },
      plugins: [limitLines]
    });
  }

  var y = data.yield;
  draw('chart-yield', {
    type: 'bar',
    data: {
      labels: y.hours,
      datasets: y.stations.map(function (s, i) {
        return { label: s.station, data: s.yield,
          backgroundColor: stationColours[i % stationColours.length] };
      })
    },
    options: {
      scales: {
        x: { title: { display: true, text: 'hour (UTC)' } },
        y: { min: 0, max: 100, title: { display: true, text: 'yield %' } }
      }
    }
  });

  draw('chart-causes', {
    type: 'bar',
    data: {
      labels: data.causes.map(function (c) { return c.cause; }),
      datasets: [{ label: 'runs', data: data.causes.map(function (c) { return c.count; }),
        backgroundColor: colours.fail }]
    },
    options: {
      indexAxis: 'y',
      plugins: { legend: { display: false } },
      scales: { x: { beginAtZero: true, ticks: { precision: 0 } } }
    }
  });

  data.references.forEach(function (r) { histogram(r, 'signal (dBm)'); });
  histogram(data.durations, 'test time (s)');

  window.merrowReport = { charts: charts };
  document.documentElement.setAttribute('data-charts', String(charts.length));
})();
