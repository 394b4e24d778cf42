// The timeline of the alert trace page.
//
// Each alert is in the page once. The first rows are the plain table that a
// reader without JavaScript sees; of the others, what the timeline needs
// (server, type, time) is in the JSON block "vek-marks" before this script,
// and their texts in the block "vek-texts" after it, so that the timeline
// is drawn while the browser still reads the texts. This script reads all
// of it into one list, draws one lane per server on a canvas, and replaces
// the plain rows by a table shown in pages. Texts from the alerts only ever
// reach the page through textContent or the canvas's fillText: nothing is
// parsed as markup or evaluated.
//
// The alerts as read are in `data`; what the reader changes and what the
// last draw left, in `view` (the span in view, the canvas's size, the
// focused mark, the marks as drawn, the table's page); the page's elements
// the script works with, in `ui`. A draw lays each lane out with
// layoutLane, a pure function of the lane's alerts and the span, and then
// paints.
(function () {
  'use strict';

  const TYPE_ERROR = 1, TYPE_WARNING = 2, TYPE_INFO = 3, TYPE_OTHER = 0;
  const TYPE_NAMES = ['', 'Error', 'Warning', 'Information'];
  const COLORS = ['#6e6e6e', '#d55e00', '#e69f00', '#0072b2'];
  const GLYPHS = ['\u25A0', '\u25B2', '\u25C6', '\u25CF'];
  // Which types claim room in a crowded lane first, and the order of the
  // parts of a bar of counts from its foot; marks are painted the other way
  // round, so that the most severe lie on top.
  const PRIORITY = [TYPE_ERROR, TYPE_WARNING, TYPE_OTHER, TYPE_INFO];
  const PAINT_ORDER = [...PRIORITY].reverse();

  const DAY = 86400000;
  const PAGE_ROWS = 500;
  const AXIS_H = 40;          // date row and tick labels above the lanes
  const STRIP_H = 14;         // band at the top of a lane for marks with no room
  const LEVELS = 5;           // marks stacked at one place
  const LEVEL_H = 11;
  const LANE_H = STRIP_H + LEVELS * LEVEL_H + 6;
  const R = 4.5;              // mark half-size
  const GAP = 10;             // marks on one level stay more than this apart
  const SHIFTS = [0, GAP, -GAP, 2 * GAP, -2 * GAP];  // places at and beside a mark's time
  const HIST_W = 3;           // width of a bar of counts
  const MIN_SPAN = 5;         // ms across the plot at the deepest zoom
  const LABEL_MIN = 90, LABEL_MAX = 220;

  // The canvas's fonts. Each painting step sets the one it writes with.
  const FAMILY = 'system-ui, sans-serif';
  const FONT = {
    text: '12px ' + FAMILY,        // tick labels, a lane's count lines
    date: '600 12px ' + FAMILY,    // the date row
    name: '600 13px ' + FAMILY,    // a lane's server name
    small: '10px ' + FAMILY,       // "+N" over the band, the scale of the counts
  };

  const $ = (id) => document.getElementById(id);

  // ---- time ---------------------------------------------------------------

  // Days from the Unix epoch of a proleptic Gregorian date (H. Hinnant's
  // days_from_civil), exact for the years 1 to 9999 of the alert log.
  function daysFromCivil(y, m, d) {
    y -= m <= 2 ? 1 : 0;
    const era = Math.floor(y / 400);
    const yoe = y - era * 400;
    const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
    const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
    return era * 146097 + doe - 719468;
  }

  function civilFromDays(z) {
    z += 719468;
    const era = Math.floor(z / 146097);
    const doe = z - era * 146097;
    const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
    const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
    const mp = Math.floor((5 * doy + 2) / 153);
    const d = doy - Math.floor((153 * mp + 2) / 5) + 1;
    const m = mp < 10 ? mp + 3 : mp - 9;
    return [yoe + era * 400 + (m <= 2 ? 1 : 0), m, d];
  }

  // The fields of "YYYY/MM/DD hh:mm:ss.mmm" (or the date and time of ISO
  // 8601, "YYYY-MM-DDThh:mm:ss.mmm") as milliseconds of one wall clock, from
  // the epoch of daysFromCivil; NaN for anything else. Only the digits'
  // places are read, and nothing after the 23rd character.
  function wallOfText(s) {
    if (typeof s !== 'string' || s.length < 23) return NaN;
    let bad = false;
    const num = (a, b) => {
      let v = 0;
      for (let k = a; k < b; k++) {
        const c = s.charCodeAt(k) - 48;
        if (c < 0 || c > 9) bad = true;
        v = v * 10 + c;
      }
      return v;
    };
    const y = num(0, 4), mo = num(5, 7), d = num(8, 10);
    const h = num(11, 13), mi = num(14, 16), se = num(17, 19), ms = num(20, 23);
    const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
    const days = mo === 2 ? (leap ? 29 : 28) : [4, 6, 9, 11].includes(mo) ? 30 : 31;
    if (bad || y < 1 || mo < 1 || mo > 12 || d < 1 || d > days || h > 23 || mi > 59 || se > 59) return NaN;
    return daysFromCivil(y, mo, d) * DAY + ((h * 60 + mi) * 60 + se) * 1000 + ms;
  }

  const pad = (v, n) => String(v).padStart(n, '0');
  function dateText(t, sep = '/') {
    const [y, m, d] = civilFromDays(Math.floor(t / DAY));
    return pad(y, 4) + sep + pad(m, 2) + sep + pad(d, 2);
  }
  function clockText(t, unit) {
    const r = t - Math.floor(t / DAY) * DAY;
    const h = Math.floor(r / 3600000), mi = Math.floor(r / 60000) % 60;
    const se = Math.floor(r / 1000) % 60, ms = Math.floor(r % 1000);
    let out = pad(h, 2) + ':' + pad(mi, 2);
    if (unit < 60000) out += ':' + pad(se, 2);
    if (unit < 1000) out += '.' + pad(ms, 3);
    return out;
  }
  function durationText(ms) {
    if (ms < 1000) return Math.round(ms) + ' ms';
    const parts = [];
    let rest = Math.round(ms);
    for (const [u, name] of [[DAY, 'd'], [3600000, 'h'], [60000, 'min']]) {
      if (rest >= u) { parts.push(Math.floor(rest / u) + ' ' + name); rest %= u; }
    }
    if (rest > 0) parts.push((rest / 1000).toFixed(rest % 1000 ? 3 : 0) + ' s');
    return parts.join(' ');
  }

  // ---- the zone of the times ----------------------------------------------
  //
  // A page of converted zones has instants on its axis (milliseconds from
  // the epoch of daysFromCivil, in UTC) and describes, in "vek-marks", the
  // zone its times are written in: the form of the Time column, whether an
  // offset of 0 is written "Z", its UTC offset before the first change and
  // each change as [instant, offset from then on]. Every time the page
  // shows is then the wall-clock time of that zone at its instant, and a
  // wall-clock time the zone shows twice carries its offset, so that the
  // hour the clocks are put back reads as two hours. Any other page's times
  // are wall-clock texts that name no instant: its axis is their fields.

  const block = JSON.parse($('vek-marks').textContent);

  function zoneOf(z) {
    if (!z || !Array.isArray(z.changes)) return null;
    const from = [-Infinity], off = [Number(z.offset) || 0];
    for (const [t, o] of z.changes) {
      if (t > from[from.length - 1]) { from.push(t); off.push(o); }
    }
    from.push(Infinity);
    return { iso: z.form === 'iso', zulu: z.zulu === true, from, off };
  }
  const zone = zoneOf(block.zone);

  // The part of the zone's offsets that holds at instant t.
  function segmentOf(t) {
    let lo = 0, hi = zone.off.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (zone.from[mid] <= t) lo = mid; else hi = mid - 1;
    }
    return lo;
  }
  const offsetAt = (t) => zone ? zone.off[segmentOf(t)] : 0;
  const wallOf = (t) => t + offsetAt(t);

  // The instants the zone shows as wall-clock time w, in time order: none
  // in the hour the clocks skip, two in the hour they are put back.
  function instantsOf(w) {
    if (!zone) return [w];
    const out = [];
    for (let k = 0; k < zone.off.length; k++) {
      const t = w - zone.off[k];
      if (zone.from[k] <= t && t < zone.from[k + 1]) out.push(t);
    }
    return out;
  }
  const shownTwice = (t) => instantsOf(wallOf(t)).length > 1;

  // "+01:00", with ":ss" for an offset with seconds, as the writer has it.
  function offsetText(o) {
    const a = Math.abs(Math.round(o / 1000));
    const hms = pad(Math.floor(a / 3600), 2) + ':' + pad(Math.floor(a / 60) % 60, 2);
    return (o < 0 ? '-' : '+') + hms + (a % 60 ? ':' + pad(a % 60, 2) : '');
  }
  const isoOffset = (o) => o === 0 && zone.zulu ? 'Z' : offsetText(o);

  // The wall-clock fields of t, with no zone: what a raw time is.
  const fieldText = (t) => dateText(t) + ' ' + clockText(t, 1);

  // Time t as the Time column writes it.
  function timeText(t) {
    if (!zone) return fieldText(t);
    const o = offsetAt(t), w = t + o;
    if (zone.iso) return dateText(w, '-') + 'T' + clockText(w, 1) + isoOffset(o);
    return fieldText(w) + (shownTwice(t) ? ' ' + offsetText(o) : '');
  }

  // The date of t's wall-clock time, in the form of the Time column.
  const dayText = (t) => dateText(wallOf(t), zone && zone.iso ? '-' : '/');

  // A Time cell read back into the axis: on a page of instants the instant
  // its offset names ("Z", "+01:00" after the ISO time or after a space),
  // else the one instant the zone shows its wall-clock time at, the first of
  // two; NaN for anything else.
  function parseTime(s) {
    const w = wallOfText(s);
    if (!zone || Number.isNaN(w)) return w;
    const rest = s.slice(23).trim();
    if (rest === 'Z') return w;
    const m = /^([+-])(\d\d):(\d\d)(?::(\d\d))?$/.exec(rest);
    if (m) return w - (m[1] === '-' ? -1 : 1) * ((Number(m[2]) * 60 + Number(m[3])) * 60 + Number(m[4] || 0)) * 1000;
    const ts = rest === '' ? instantsOf(w) : [];
    return ts.length ? ts[0] : NaN;
  }

  // ---- the alerts ---------------------------------------------------------

  // Reads the plain rows and "vek-marks" into one list, in the writer's
  // order: per alert its type, time and lane (-1 when it has no place), per
  // lane its alerts in time order, and the span of the times. The texts of
  // the plain rows are kept as read: [type text, time, raw time, module,
  // event id, message]; the others come from "vek-texts" (afterTexts).
  function readAlerts() {
    const tbody = $('alert-rows');
    const plain = [];
    const n = tbody.rows.length + block.marks.length / 3;
    const typeOf = new Uint8Array(n);
    const timeOf = new Float64Array(n);
    const laneOf = new Int32Array(n);
    const lanes = block.servers.map((name) => ({ name, marks: [], layout: null }));
    let tmin = Infinity, tmax = -Infinity, unreadable = 0;

    function place(i, server, type, t) {
      typeOf[i] = type;
      timeOf[i] = t;
      laneOf[i] = server;
      if (Number.isNaN(t) || !lanes[server]) { unreadable++; laneOf[i] = -1; return; }
      lanes[server].marks.push(i);
      if (t < tmin) tmin = t;
      if (t > tmax) tmax = t;
    }

    for (const tr of tbody.rows) {
      const s = Number(tr.getAttribute('data-s'));
      const c = tr.cells;
      const cls = tr.className;
      const type = cls === 't1' ? 1 : cls === 't2' ? 2 : cls === 't3' ? 3 : TYPE_OTHER;
      const texts = [c[0].textContent, c[1].textContent, c[2].textContent, c[3].textContent, c[4].textContent,
        c[5 + s] ? c[5 + s].textContent : ''];
      place(plain.length, s, type, parseTime(texts[1]));
      plain.push(texts);
    }
    // "vek-marks" has three numbers an alert: lane, type, and the time in
    // milliseconds since the time before (the first: since the epoch of
    // daysFromCivil).
    let running = 0;
    for (let k = 0, m = block.marks; 3 * k < m.length; k++) {
      running += m[3 * k + 2];
      place(plain.length + k, m[3 * k], m[3 * k + 1], running);
    }
    if (n !== block.total) console.error('alert trace page: ' + n + ' alerts read, ' + block.total + ' written');
    // Each lane in time order (ties in list order), for the search of a view;
    // a list sorted ascending is that already.
    for (const lane of lanes) {
      const m = Int32Array.from(lane.marks);
      let sorted = true;
      for (let k = 1; k < m.length && sorted; k++) sorted = timeOf[m[k - 1]] <= timeOf[m[k]];
      if (!sorted) m.sort((a, b) => timeOf[a] - timeOf[b] || a - b);
      lane.marks = m;
    }
    if (tmin === Infinity) { tmin = 0; tmax = 0; }
    // The writer lists alerts without a readable time apart: none should come.
    if (unreadable > 0) console.error('alert trace page: ' + unreadable + ' alerts without a place on the axis');
    return {
      servers: block.servers, n, plain, plainRows: plain.length, typeOf, timeOf, laneOf, lanes, tmin, tmax,
      unreadable, texts: null,  // the rows of "vek-texts", once read (afterTexts)
    };
  }

  const data = readAlerts();
  const { servers, n, plain, plainRows, typeOf, timeOf, laneOf, lanes, tmin, tmax } = data;

  // The page's elements.
  const ui = {
    section: $('timeline'),
    plot: $('plot'),
    canvas: $('canvas'),
    tooltip: $('tooltip'),
    selection: $('selection'),
    range: $('view-range'),
    live: $('mark-live'),
    rows: $('alert-rows'),
    pagers: [$('pager-top'), $('pager-bottom')],
    note: $('fallback-note'),
  };
  const ctx = ui.canvas.getContext('2d');

  // Runs fn once "vek-texts" is read into data.texts: at once when the
  // document is, else when it is. Its rows: [raw time, module, event id,
  // message] and, for a type code of its own, its text. The raw time is its
  // distance in milliseconds from the alert's time, or its text when it is
  // no time.
  function afterTexts(fn) {
    const run = () => {
      data.texts = JSON.parse($('vek-texts').textContent).alerts;
      if (data.texts.length !== n - plainRows) {
        console.error('alert trace page: ' + data.texts.length + ' texts for ' + (n - plainRows) + ' alerts');
      }
      if (!ui.tooltip.hidden) hideTooltip();
      fn();
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true });
    else setTimeout(run, 0);
  }
  // Alert i as the page shows it; the texts of an alert after the plain
  // rows read "" until the browser has read them.
  function alertOf(i) {
    if (i < plainRows) {
      const p = plain[i];
      return { server: laneOf[i], type: p[0], time: p[1], raw: p[2], module: p[3], eventId: p[4], message: p[5] };
    }
    const r = data.texts ? data.texts[i - plainRows] : ['', '', '', ''];
    const type = typeOf[i] ? TYPE_NAMES[typeOf[i]] : (r[4] !== undefined ? r[4] : '');
    const raw = typeof r[0] === 'number' ? fieldText(timeOf[i] + r[0]) : r[0];
    return { server: laneOf[i], type, time: timeText(timeOf[i]), raw, module: r[1], eventId: r[2], message: r[3] };
  }

  // ---- the view -----------------------------------------------------------

  const fullSpan = Math.max(tmax - tmin, 1000);
  const margin = Math.max((tmax - tmin) * 0.02, 50);
  const home = { start: tmin - margin, end: tmin + Math.max(tmax - tmin, 0) + margin };
  if (tmax === tmin) { home.start = tmin - 500; home.end = tmin + 500; }

  // Everything the page shows that changes.
  const view = {
    start: home.start, end: home.end,      // the span in view, in ms
    width: 0, height: 0,                   // of the canvas, in CSS pixels
    labelW: LABEL_MIN,                     // the column of the lane labels
    focused: -1, focusLane: 0,             // alert index of the focused mark, and its lane
    drawn: { x: new Float32Array(0), y: new Float32Array(0), i: new Int32Array(0), count: 0 },  // for hit tests
    drag: null,                            // a drag of the pointer under way
    page: -1, highlighted: -1,             // the table's page and its marked alert
    axis: null,                            // the ticks and changes of the zone the last draw drew
    draws: 0, firstDrawMs: NaN, firstFrameMs: NaN, readyMs: NaN,  // for the test hooks
  };

  const plotLeft = () => view.labelW;
  const plotW = () => Math.max(view.width - view.labelW - 8, 10);
  const xOf = (t) => plotLeft() + (t - view.start) / (view.end - view.start) * plotW();
  const tOf = (x) => view.start + (x - plotLeft()) / plotW() * (view.end - view.start);
  const laneTop = (li) => AXIS_H + li * LANE_H;

  function clampView() {
    let span = view.end - view.start;
    const maxSpan = fullSpan * 3;
    if (span < MIN_SPAN) {
      const mid = (view.start + view.end) / 2;
      view.start = mid - MIN_SPAN / 2; view.end = mid + MIN_SPAN / 2; span = MIN_SPAN;
    }
    if (span > maxSpan) {
      const mid = (view.start + view.end) / 2;
      view.start = mid - maxSpan / 2; view.end = mid + maxSpan / 2; span = maxSpan;
    }
    // Keep some of the alerts in sight.
    const lo = tmin - span * 0.9, hi = tmax + span * 0.9;
    if (view.start < lo - span) { view.start = lo - span; view.end = lo; }
    if (view.end > hi + span) { view.end = hi + span; view.start = hi; }
  }

  function zoomAt(factor, x) {
    const t = tOf(x);
    view.start = t - (t - view.start) * factor;
    view.end = t + (view.end - t) * factor;
    clampView();
    draw();
  }
  function pan(fraction) {
    const d = (view.end - view.start) * fraction;
    view.start += d; view.end += d;
    clampView();
    draw();
  }

  // ---- the layout of a lane ---------------------------------------------------

  // First index of a lane's marks (alert indices in time order) at or after
  // time t.
  function lowerBound(marks, timeOf, t) {
    let lo = 0, hi = marks.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (timeOf[marks[mid]] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  // Lays out the alerts of one lane (marks: their indices in time order;
  // timeOf and typeOf: per alert) on a plot w pixels wide from x = left that
  // shows the times start to end. A pure function: it reads nothing else and
  // changes nothing, so that the tests can call it (vekTimeline.layoutLane).
  //
  // An alert is in view when its mark would touch the plot. A lane with
  // room enough gives each alert in view a mark: the first free level (of
  // LEVELS, from the foot) at its time, else at the places of SHIFTS beside
  // it, the nearer first; marks on one level stay more than GAP apart.
  // Errors claim room first, then warnings, other codes and information;
  // an alert that finds none is counted in its column of the band at the
  // lane's top. A lane whose alerts in view would mostly find no room is
  // laid out as counts instead: per HIST_W pixels, the number of each type.
  //
  // Returns { outside, drawn, counted } (alerts out of view, with a mark,
  // counted in the band or the bars), and either
  //   marks: per drawn mark, in the order of the claims, index (the alert),
  //     x (of its time), dx (its place's shift) and level; band: per column
  //     of the plot, count, type (the first counted type + 1, 0 for none)
  //     and first (the least alert index, -1 for none); or
  //   hist: counts (4 a bar, by type), sums, buckets, max (the highest sum)
  //     and per (the ms of a bar).
  function layoutLane(marks, timeOf, typeOf, start, end, left, w) {
    const margin = R / (w / (end - start));
    const a = lowerBound(marks, timeOf, start - margin);
    const b = lowerBound(marks, timeOf, end + margin + 1e-9);
    const out = { outside: marks.length - (b - a), drawn: 0, counted: 0, marks: null, band: null, hist: null };
    if (b - a > LEVELS * w / GAP / 2) layoutCounts(out, marks, a, b, timeOf, typeOf, start, end, w);
    else layoutMarks(out, marks, a, b, timeOf, typeOf, start, end, left, w);
    return out;
  }

  function layoutMarks(out, marks, a, b, timeOf, typeOf, start, end, left, w) {
    const cols = Math.ceil(w) + 1;
    const occupied = new Uint8Array(cols * LEVELS);
    const full = new Uint8Array(cols);  // every place taken: no test needed
    const band = { count: new Int32Array(cols), type: new Uint8Array(cols), first: new Int32Array(cols).fill(-1) };
    const placed = {
      index: new Int32Array(b - a), x: new Float64Array(b - a), dx: new Float64Array(b - a), level: new Uint8Array(b - a),
    };
    for (const type of PRIORITY) {
      for (let k = a; k < b; k++) {
        const i = marks[k];
        if (typeOf[i] !== type) continue;
        const x = left + (timeOf[i] - start) / (end - start) * w;
        const centre = Math.min(cols - 1, Math.max(0, Math.round(x - left)));
        let level = -1, dx = 0;
        for (let s = 0; s < SHIFTS.length && level < 0 && !full[centre]; s++) {
          const xs = x + SHIFTS[s];
          const c0 = Math.floor(xs - left - GAP / 2), c1 = Math.ceil(xs - left + GAP / 2);
          if (c1 < 0 || c0 >= cols) continue;
          for (let lv = 0; lv < LEVELS && level < 0; lv++) {
            let free = true;
            const base = lv * cols;
            for (let c = Math.max(0, c0); c <= Math.min(cols - 1, c1); c++) if (occupied[base + c]) { free = false; break; }
            if (free) { level = lv; dx = SHIFTS[s]; }
          }
        }
        if (level < 0) {
          full[centre] = 1;
          band.count[centre]++;
          if (!band.type[centre]) band.type[centre] = type + 1;  // the claims go from the most severe type
          if (band.first[centre] < 0 || i < band.first[centre]) band.first[centre] = i;
          out.counted++;
          continue;
        }
        const xs = x + dx;
        const c0 = Math.max(0, Math.floor(xs - left - GAP / 2)), c1 = Math.min(cols - 1, Math.ceil(xs - left + GAP / 2));
        occupied.fill(1, level * cols + c0, level * cols + c1 + 1);
        const d = out.drawn++;
        placed.index[d] = i; placed.x[d] = x; placed.dx[d] = dx; placed.level[d] = level;
      }
    }
    out.marks = placed;
    out.band = band;
  }

  function layoutCounts(out, marks, a, b, timeOf, typeOf, start, end, w) {
    const buckets = Math.ceil(w / HIST_W);
    const counts = new Int32Array(buckets * 4);
    const sums = new Int32Array(buckets);
    const scale = w / (end - start);
    let max = 0;
    for (let k = a; k < b; k++) {
      const i = marks[k];
      const bi = Math.floor((timeOf[i] - start) * scale / HIST_W);
      if (bi < 0 || bi >= buckets) continue;
      counts[bi * 4 + typeOf[i]]++;
      if (++sums[bi] > max) max = sums[bi];
      out.counted++;
    }
    out.hist = { counts, sums, buckets, max, per: HIST_W / scale };
  }

  // ---- painting ---------------------------------------------------------------

  const STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000,
    60000, 120000, 300000, 600000, 900000, 1800000, 3600000, 7200000, 10800000, 21600000,
    43200000, DAY, 2 * DAY, 7 * DAY, 14 * DAY, 28 * DAY, 91 * DAY, 182 * DAY, 364 * DAY,
    728 * DAY, 1820 * DAY];

  function tickLabel(t, step) {
    return step >= DAY ? dayText(t) : clockText(wallOf(t), step);
  }

  // The instants from a to b whose wall-clock time is a whole multiple of
  // step, in time order: round times of the zone, each part of its offsets
  // on its own, so that the hour the clocks are put back has its ticks
  // twice and the hour they skip none.
  function wallTicks(a, b, step) {
    const out = [];
    if (!zone) {
      for (let t = Math.ceil(a / step) * step; t <= b; t += step) out.push(t);
      return out;
    }
    for (let k = segmentOf(a); k < zone.off.length && zone.from[k] <= b; k++) {
      const o = zone.off[k], end = zone.from[k + 1];
      for (let w = Math.ceil((Math.max(a, zone.from[k]) + o) / step) * step; w - o <= b && w - o < end; w += step) {
        out.push(w - o);
      }
    }
    return out;
  }

  // The changes of the zone's offset from a to b, as [instant, offset].
  function zoneChanges(a, b) {
    const out = [];
    if (!zone) return out;
    for (let k = segmentOf(a) + 1; k < zone.off.length && zone.from[k] <= b; k++) out.push([zone.from[k], zone.off[k]]);
    return out;
  }

  function chooseStep() {
    const pxPerMs = plotW() / (view.end - view.start);
    ctx.font = FONT.text;
    for (const step of STEPS) {
      const w = ctx.measureText(tickLabel(view.start, step)).width + 18;
      if (step * pxPerMs >= w) return step;
    }
    return STEPS[STEPS.length - 1];
  }

  function resize() {
    const dpr = window.devicePixelRatio || 1;
    view.width = Math.max(ui.plot.clientWidth, 200);
    view.height = AXIS_H + Math.max(lanes.length, 1) * LANE_H;
    ui.canvas.width = Math.round(view.width * dpr);
    ui.canvas.height = Math.round(view.height * dpr);
    ui.canvas.style.height = view.height + 'px';
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    // Room for the name and the count lines of the busiest lane.
    let most = 0;
    for (const lane of lanes) most = Math.max(most, lane.marks.length);
    ctx.font = FONT.text;
    let widest = ctx.measureText('+' + most.toLocaleString('en-US') + ' stacked').width;
    ctx.font = FONT.name;
    for (const lane of lanes) widest = Math.max(widest, ctx.measureText(lane.name).width);
    view.labelW = Math.min(Math.max(widest + 20, LABEL_MIN), LABEL_MAX);
  }

  function paintAxis(step) {
    const top = AXIS_H - 16;
    const left = plotLeft(), right = left + plotW();
    ctx.font = FONT.text;
    ctx.fillStyle = '#1b1b1b';
    ctx.textBaseline = 'middle';
    ctx.strokeStyle = '#e3e3e3';
    ctx.lineWidth = 1;
    const ticks = wallTicks(view.start, view.end, step);
    ctx.beginPath();
    for (const t of ticks) {
      const x = Math.round(xOf(t)) + 0.5;
      ctx.moveTo(x, AXIS_H - 4);
      ctx.lineTo(x, view.height);
    }
    ctx.stroke();
    ctx.textAlign = 'center';
    // Two ticks closer than a step (at a change of the zone's offset) keep
    // the first one's label.
    let labelEnd = -Infinity;
    view.axis = { step, ticks: [], changes: [] };
    for (const t of ticks) {
      const x = xOf(t);
      const label = tickLabel(t, step);
      view.axis.ticks.push([t, label]);
      const w = ctx.measureText(label).width / 2;
      if (x - w < left || x + w > right || x - w < labelEnd + 4) continue;
      ctx.fillText(label, x, top + 6);
      labelEnd = x + w;
    }
    if (step >= DAY) return;
    // The date row: the date at the left edge and at each midnight in view,
    // and where the zone's offset changes, a dashed line and the new offset.
    ctx.font = FONT.date;
    ctx.textAlign = 'left';
    ctx.strokeStyle = '#9a9a9a';
    // With a change in view the left edge names the offset it changes from.
    const changed = zoneChanges(view.start, view.end);
    view.axis.changes = changed;
    const leftDate = dayText(view.start) + (changed.length ? ' UTC' + offsetText(offsetAt(view.start)) : '');
    ctx.fillText(leftDate, left + 2, 9);
    let lastEnd = left + 2 + ctx.measureText(leftDate).width + 12;
    const rows = wallTicks(view.start, view.end, DAY).map((t) => [t, dayText(t), false]);
    for (const [t, o] of changed) rows.push([t, 'UTC' + offsetText(o), true]);
    rows.sort((a, b) => a[0] - b[0]);
    const changes = new Path2D();
    ctx.beginPath();
    for (const [t, label, change] of rows) {
      const x = Math.round(xOf(t)) + 0.5;
      const path = change ? changes : ctx;
      path.moveTo(x, 2);
      path.lineTo(x, view.height);
      if (x + 3 > lastEnd && x + 80 < right) {
        ctx.fillText(label, x + 3, 9);
        lastEnd = x + 3 + ctx.measureText(label).width + 12;
      }
    }
    ctx.stroke();
    if (rows.some((r) => r[2])) {
      ctx.save();
      ctx.setLineDash([4, 3]);
      ctx.strokeStyle = '#7a5195';
      ctx.stroke(changes);
      ctx.restore();
    }
  }

  function shape(path, type, x, y, r) {
    switch (type) {
      case TYPE_ERROR:
        path.moveTo(x, y - r - 0.5); path.lineTo(x + r + 0.5, y + r); path.lineTo(x - r - 0.5, y + r); path.closePath();
        break;
      case TYPE_WARNING:
        path.moveTo(x, y - r - 0.5); path.lineTo(x + r + 0.5, y); path.lineTo(x, y + r + 0.5); path.lineTo(x - r - 0.5, y); path.closePath();
        break;
      case TYPE_INFO:
        path.moveTo(x + r, y); path.arc(x, y, r, 0, Math.PI * 2);
        break;
      default:
        path.rect(x - r + 0.5, y - r + 0.5, 2 * r - 1, 2 * r - 1);
    }
  }

  // Adds a lane's marks to the paths of their types (and the lines from a
  // shifted mark to its time to shifted), and keeps where each went.
  function addMarks(layout, top, paths, shifted) {
    const m = layout.marks, d = view.drawn;
    for (let k = 0; k < layout.drawn; k++) {
      const i = m.index[k], x = m.x[k], xs = x + m.dx[k];
      const y = top + LANE_H - 3 - R - m.level[k] * LEVEL_H;
      if (m.dx[k] !== 0) {
        shifted.moveTo(x, y);
        shifted.lineTo(xs, y);
      }
      shape(paths[typeOf[i]], typeOf[i], xs, y, R);
      d.x[d.count] = xs; d.y[d.count] = y; d.i[d.count] = i; d.count++;
    }
  }

  // The marks that found no room: a thin bar over their columns in the
  // colour of the most severe type among them, and "+N" over each group.
  function paintBand(band, top, left) {
    const cols = band.count.length;
    ctx.font = FONT.small;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    let labelEnd = -Infinity;
    let c = 0;
    while (c < cols) {
      if (!band.count[c]) { c++; continue; }
      // A group ends at a gap of more than GAP columns.
      let sum = 0, worst = 0, lastCol = c, first = c;
      for (; c < cols && c - lastCol <= GAP; c++) {
        if (!band.count[c]) continue;
        sum += band.count[c];
        lastCol = c;
        const t = band.type[c] - 1;
        if (!worst || PRIORITY.indexOf(t) < PRIORITY.indexOf(worst - 1)) worst = t + 1;
        ctx.fillStyle = COLORS[t];
        ctx.fillRect(left + c - 0.5, top + 1, 2, 3);
      }
      const label = '+' + sum.toLocaleString('en-US');
      const w = ctx.measureText(label).width;
      const x = Math.max(left + w / 2 + 1, left + (first + lastCol) / 2);
      if (x - w / 2 > labelEnd + 4) {
        ctx.fillStyle = worst - 1 === TYPE_ERROR ? COLORS[TYPE_ERROR] : '#3a3a3a';
        ctx.fillText(label, x, top + 9.5);
        labelEnd = x + w / 2;
      }
    }
  }

  // A lane laid out as counts: a bar per HIST_W pixels, as high as its
  // count against the highest bar, split by type with the errors at the foot.
  function paintCounts(hist, top, left) {
    const { counts, sums, buckets, max } = hist;
    const foot = top + LANE_H - 3, room = LANE_H - STRIP_H - 6;
    for (let bi = 0; bi < buckets; bi++) {
      const sum = sums[bi];
      if (!sum) continue;
      let y = foot;
      const h = Math.max(1, room * sum / max);
      for (const type of PRIORITY) {
        const c = counts[bi * 4 + type];
        if (!c) continue;
        const part = Math.max(0.75, h * c / sum);
        ctx.fillStyle = COLORS[type];
        ctx.fillRect(left + bi * HIST_W, y - part, HIST_W - 0.5, part);
        y -= part;
      }
    }
    ctx.font = FONT.small;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    ctx.fillStyle = '#3a3a3a';
    const per = hist.per;
    ctx.fillText('counts per ' + durationText(per >= 10000 ? Math.round(per / 1000) * 1000 : per) +
      ', highest bar ' + max.toLocaleString('en-US'),
      left + 4, top + 9.5);
  }

  // The marks over the plot, least severe first, and the ring of the
  // focused one.
  function paintMarks(paths, shifted, left, w) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, AXIS_H, w + R + 2, view.height - AXIS_H);
    ctx.clip();
    ctx.lineWidth = 1;
    ctx.strokeStyle = '#9a9a9a';
    ctx.stroke(shifted);
    ctx.lineWidth = 0.8;
    ctx.strokeStyle = 'rgba(0,0,0,.55)';
    for (const type of PAINT_ORDER) {
      ctx.fillStyle = COLORS[type];
      ctx.fill(paths[type]);
      ctx.stroke(paths[type]);
    }
    const k = view.focused >= 0 ? slotOf(view.focused) : -1;
    if (k >= 0) {
      ctx.lineWidth = 2;
      ctx.strokeStyle = '#1b1b1b';
      ctx.beginPath();
      ctx.arc(view.drawn.x[k], view.drawn.y[k], R + 3.5, 0, Math.PI * 2);
      ctx.stroke();
    }
    ctx.restore();
  }

  // Lane labels over a white band, so that marks never hide them.
  function paintLabels(left) {
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    lanes.forEach((lane, li) => {
      const top = laneTop(li), layout = lane.layout;
      ctx.fillStyle = li % 2 === 1 ? '#f7f7f7' : '#ffffff';
      ctx.fillRect(0, top, left - 2, LANE_H);
      ctx.fillStyle = '#d0d0d0';
      ctx.fillRect(0, top, view.width, 1);
      ctx.fillStyle = '#1b1b1b';
      ctx.font = FONT.name;
      ctx.fillText(fit(lane.name, left - 14), 8, top + 20);
      ctx.font = FONT.text;
      ctx.fillStyle = '#5a5a5a';
      ctx.fillText(lane.marks.length.toLocaleString('en-US') + (lane.marks.length === 1 ? ' alert' : ' alerts'), 8, top + 38);
      if (layout.hist) ctx.fillText('as counts', 8, top + 54);
      else if (layout.counted > 0) ctx.fillText('+' + layout.counted.toLocaleString('en-US') + ' stacked', 8, top + 54);
    });
    ctx.fillStyle = '#d0d0d0';
    ctx.fillRect(left - 1, AXIS_H, 1, view.height - AXIS_H);
  }

  // Lays every lane out afresh and paints: the lanes' stripes, bars of
  // counts and bands, the axis, the marks, then the labels over them.
  function draw() {
    const w = plotW(), left = plotLeft();
    ctx.clearRect(0, 0, view.width, view.height);
    const step = chooseStep();

    let marks = 0;
    for (const lane of lanes) {
      lane.layout = layoutLane(lane.marks, timeOf, typeOf, view.start, view.end, left, w);
      marks += lane.layout.drawn;
    }
    const d = view.drawn;
    if (d.x.length < marks) {
      d.x = new Float32Array(marks); d.y = new Float32Array(marks); d.i = new Int32Array(marks);
    }
    d.count = 0;
    const paths = [new Path2D(), new Path2D(), new Path2D(), new Path2D()];
    const shifted = new Path2D();
    lanes.forEach((lane, li) => {
      const top = laneTop(li);
      if (li % 2 === 1) { ctx.fillStyle = '#f7f7f7'; ctx.fillRect(0, top, view.width, LANE_H); }
      if (lane.layout.hist) {
        paintCounts(lane.layout.hist, top, left);
      } else {
        addMarks(lane.layout, top, paths, shifted);
        paintBand(lane.layout.band, top, left);
      }
    });
    paintAxis(step);
    paintMarks(paths, shifted, left, w);
    paintLabels(left);
    afterDraw();
  }

  // The span from a to b in the form of the Time column, the date of b only
  // when it is another: "2026/10/25 02:30:00.000 +02:00 \u2013 02:10:00.000 +01:00".
  function rangeText(a, b) {
    const end = timeText(b);
    const cut = dayText(a) === dayText(b) ? 11 : 0;
    return timeText(a) + ' \u2013 ' + end.slice(cut);
  }

  // After each draw: the span in words, and after the first, the table.
  function afterDraw() {
    const span = view.end - view.start;
    ui.range.textContent = rangeText(view.start, view.end) + ' (' + durationText(span) + ')';
    ui.section.setAttribute('data-draws', String(++view.draws));
    if (view.draws === 1) {
      view.firstDrawMs = performance.now();
      // The table waits until the timeline's first frame is out and the
      // browser has read the texts.
      requestAnimationFrame(() => {
        view.firstFrameMs = performance.now();
        afterTexts(() => {
          for (const nav of ui.pagers) buildPager(nav);
          renderPage(view.page < 0 ? 0 : view.page);
          view.readyMs = performance.now();
          ui.section.setAttribute('data-state', 'drawn');
        });
      });
    }
  }

  function fit(text, maxW) {
    if (ctx.measureText(text).width <= maxW) return text;
    let lo = 0, hi = text.length;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (ctx.measureText(text.slice(0, mid) + '\u2026').width <= maxW) lo = mid; else hi = mid - 1;
    }
    return text.slice(0, lo) + '\u2026';
  }

  // ---- hit tests --------------------------------------------------------------

  function slotOf(i) {
    const d = view.drawn;
    for (let k = 0; k < d.count; k++) if (d.i[k] === i) return k;
    return -1;
  }

  function hit(x, y) {
    const d = view.drawn;
    let best = -1, bestD = (R + 3) * (R + 3);
    for (let k = 0; k < d.count; k++) {
      const dx = d.x[k] - x, dy = d.y[k] - y;
      const dd = dx * dx + dy * dy;
      if (dd <= bestD) { bestD = dd; best = k; }
    }
    return best;
  }

  // The bar of counts under a point, if the lane there is laid out as counts.
  function barAt(x, y) {
    const li = Math.floor((y - AXIS_H) / LANE_H);
    const lane = lanes[li];
    const hist = lane && lane.layout ? lane.layout.hist : null;
    if (!hist || x < plotLeft() || x >= plotLeft() + plotW()) return null;
    const bi = Math.floor((x - plotLeft()) / HIST_W);
    const c = hist.counts;
    const counts = [c[bi * 4], c[bi * 4 + 1], c[bi * 4 + 2], c[bi * 4 + 3]];
    if (!counts.some((v) => v > 0)) return null;
    return { lane: li, bi, counts };
  }

  // The alerts counted at the top of a lane near a point: their number and
  // the first of them in the list.
  function crowdAt(x, y) {
    const li = Math.floor((y - AXIS_H) / LANE_H);
    const lane = lanes[li];
    const band = lane && lane.layout ? lane.layout.band : null;
    if (!band || y > laneTop(li) + STRIP_H + 2) return null;
    const c = Math.round(x - plotLeft());
    let count = 0, first = -1;
    for (let k = Math.max(0, c - GAP); k <= Math.min(band.count.length - 1, c + GAP); k++) {
      if (!band.count[k]) continue;
      count += band.count[k];
      if (first < 0 || band.first[k] < first) first = band.first[k];
    }
    return count ? { lane: li, count, first } : null;
  }

  // ---- tooltip --------------------------------------------------------------

  function showTooltip(i, x, y) {
    const a = alertOf(i);
    const type = typeOf[i];
    const head = document.createElement('div');
    head.className = 'tt-head';
    const glyph = document.createElement('span');
    glyph.style.color = COLORS[type];
    glyph.textContent = GLYPHS[type] + '\u00A0';
    head.append(glyph, a.type + ' \u00B7 ' + servers[a.server]);
    const dl = document.createElement('dl');
    for (const [label, value] of [['Time', a.time], ['Raw time', a.raw], ['Module', a.module], ['Event ID', a.eventId]]) {
      const dt = document.createElement('dt'); dt.textContent = label;
      const dd = document.createElement('dd'); dd.textContent = value;
      dl.append(dt, dd);
    }
    const msg = document.createElement('div');
    msg.className = 'tt-msg';
    msg.textContent = a.message;
    ui.tooltip.replaceChildren(head, dl, msg);
    ui.tooltip.hidden = false;
    placeTooltip(x, y);
  }

  function placeTooltip(x, y) {
    const pw = ui.plot.clientWidth;
    const tw = ui.tooltip.offsetWidth, th = ui.tooltip.offsetHeight;
    let left = x + 14, top = y + 14;
    if (left + tw > pw) left = Math.max(0, x - tw - 14);
    if (top + th > view.height && y - th - 14 >= 0) top = y - th - 14;
    ui.tooltip.style.left = left + 'px';
    ui.tooltip.style.top = top + 'px';
  }
  function hideTooltip() { ui.tooltip.hidden = true; }

  function showCrowdTooltip(crowd, x, y) {
    const head = document.createElement('div');
    head.className = 'tt-head';
    head.textContent = '+' + crowd.count.toLocaleString('en-US') + ' without room here \u00B7 ' + servers[crowd.lane];
    const hint = document.createElement('div');
    hint.className = 'tt-msg';
    hint.textContent = 'Click for their rows in the table, or zoom in.';
    ui.tooltip.replaceChildren(head, hint);
    ui.tooltip.hidden = false;
    placeTooltip(x, y);
  }

  function showBarTooltip(bar, x, y) {
    const from = tOf(plotLeft() + bar.bi * HIST_W), to = tOf(plotLeft() + (bar.bi + 1) * HIST_W);
    const head = document.createElement('div');
    head.className = 'tt-head';
    const total = bar.counts.reduce((s, v) => s + v, 0);
    head.textContent = total.toLocaleString('en-US') + (total === 1 ? ' alert' : ' alerts') + ' \u00B7 ' + servers[bar.lane];
    const dl = document.createElement('dl');
    const rowsOf = [['From', timeText(from)], ['To', timeText(to)]];
    for (const type of PRIORITY) {
      if (bar.counts[type]) rowsOf.push([type ? TYPE_NAMES[type] : 'Other', bar.counts[type].toLocaleString('en-US')]);
    }
    for (const [label, value] of rowsOf) {
      const dt = document.createElement('dt'); dt.textContent = label;
      const dd = document.createElement('dd'); dd.textContent = value;
      dl.append(dt, dd);
    }
    const hint = document.createElement('div');
    hint.className = 'tt-msg';
    hint.textContent = 'Click or zoom in to see each alert.';
    ui.tooltip.replaceChildren(head, dl, hint);
    ui.tooltip.hidden = false;
    placeTooltip(x, y);
  }

  // ---- focus and keys -------------------------------------------------------

  // Puts the focus on alert i: brings it into view, rings it and shows its
  // details, which the live region also reads out.
  function focusMark(i) {
    if (i < 0 || laneOf[i] < 0) return;
    view.focused = i;
    view.focusLane = laneOf[i];
    const t = timeOf[i];
    const span = view.end - view.start;
    if (t < view.start + span * 0.02 || t > view.end - span * 0.02) {
      view.start = t - span / 2; view.end = t + span / 2;
      clampView();
    }
    draw();
    let k = slotOf(i);
    if (k < 0) {
      // Crowded out of its lane: zoom in around it until it has a place.
      for (let tries = 0; tries < 40 && k < 0; tries++) {
        const s2 = (view.end - view.start) / 2;
        view.start = t - s2 / 2; view.end = t + s2 / 2;
        clampView();
        draw();
        k = slotOf(i);
      }
    }
    if (k >= 0) showTooltip(i, view.drawn.x[k], view.drawn.y[k]);
    const a = alertOf(i);
    ui.live.textContent = a.type + ', ' + servers[a.server] + ', ' + a.time + ': ' + a.message;
  }

  function neighbour(dir) {
    const marks = lanes[view.focusLane] ? lanes[view.focusLane].marks : [];
    if (!marks.length) return -1;
    if (view.focused < 0 || laneOf[view.focused] !== view.focusLane) {
      const k = lowerBound(marks, timeOf, (view.start + view.end) / 2);
      return marks[Math.min(k, marks.length - 1)];
    }
    const k = marks.indexOf(view.focused);
    const next = k + dir;
    return next >= 0 && next < marks.length ? marks[next] : view.focused;
  }

  function laneNeighbour(dir) {
    for (let l = view.focusLane + dir; l >= 0 && l < lanes.length; l += dir) {
      const marks = lanes[l].marks;
      if (!marks.length) continue;
      const t = view.focused >= 0 ? timeOf[view.focused] : (view.start + view.end) / 2;
      let k = lowerBound(marks, timeOf, t);
      if (k >= marks.length || (k > 0 && t - timeOf[marks[k - 1]] < timeOf[marks[k]] - t)) k--;
      view.focusLane = l;
      return marks[Math.max(k, 0)];
    }
    return -1;
  }

  ui.canvas.addEventListener('keydown', (e) => {
    let handled = true;
    if (e.key === 'ArrowRight' && e.shiftKey) pan(0.25);
    else if (e.key === 'ArrowLeft' && e.shiftKey) pan(-0.25);
    else if (e.key === 'ArrowRight') focusMark(neighbour(1));
    else if (e.key === 'ArrowLeft') focusMark(neighbour(-1));
    else if (e.key === 'ArrowDown') focusMark(laneNeighbour(1));
    else if (e.key === 'ArrowUp') focusMark(laneNeighbour(-1));
    else if (e.key === '+' || e.key === '=') zoomAt(0.5, focusX());
    else if (e.key === '-' || e.key === '_') zoomAt(2, focusX());
    else if (e.key === '0') resetView();
    else if ((e.key === 'Enter' || e.key === ' ') && view.focused >= 0) showRow(view.focused);
    else if (e.key === 'Escape') { view.focused = -1; hideTooltip(); draw(); }
    else handled = false;
    if (handled) e.preventDefault();
  });
  // Focus from the keyboard picks a mark; focus from a click leaves that to
  // the click.
  ui.canvas.addEventListener('focus', () => {
    if (view.focused < 0 && ui.canvas.matches(':focus-visible')) {
      const i = neighbour(1);
      if (i >= 0) focusMark(i);
    }
  });
  ui.canvas.addEventListener('blur', hideTooltip);

  function focusX() {
    const k = view.focused >= 0 ? slotOf(view.focused) : -1;
    return k >= 0 ? view.drawn.x[k] : plotLeft() + plotW() / 2;
  }
  function resetView() { view.start = home.start; view.end = home.end; draw(); }

  // ---- pointer: hover, click, drag to zoom, shift-drag to pan ---------------

  const localX = (e) => e.clientX - ui.canvas.getBoundingClientRect().left;
  const localY = (e) => e.clientY - ui.canvas.getBoundingClientRect().top;

  ui.canvas.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 && e.button !== 1) return;
    ui.canvas.setPointerCapture(e.pointerId);
    view.drag = { x: localX(e), start: view.start, end: view.end, pan: e.shiftKey || e.button === 1, moved: false };
  });
  ui.canvas.addEventListener('pointermove', (e) => {
    const x = localX(e), y = localY(e);
    const drag = view.drag;
    if (drag) {
      if (Math.abs(x - drag.x) > 4) drag.moved = true;
      if (!drag.moved) return;
      hideTooltip();
      if (drag.pan) {
        const d = (x - drag.x) / plotW() * (drag.end - drag.start);
        view.start = drag.start - d; view.end = drag.end - d;
        clampView();
        draw();
      } else {
        const a = Math.max(plotLeft(), Math.min(drag.x, x)), b = Math.min(plotLeft() + plotW(), Math.max(drag.x, x));
        ui.selection.style.left = a + 'px';
        ui.selection.style.width = (b - a) + 'px';
        ui.selection.hidden = false;
      }
      return;
    }
    const k = hit(x, y);
    const bar = k < 0 ? barAt(x, y) : null;
    const crowd = k < 0 && !bar ? crowdAt(x, y) : null;
    if (k >= 0) {
      ui.canvas.style.cursor = 'pointer';
      showTooltip(view.drawn.i[k], view.drawn.x[k], view.drawn.y[k]);
    } else if (crowd) {
      ui.canvas.style.cursor = 'pointer';
      showCrowdTooltip(crowd, x, y);
    } else if (bar) {
      ui.canvas.style.cursor = 'zoom-in';
      showBarTooltip(bar, x, y);
    } else {
      ui.canvas.style.cursor = 'crosshair';
      if (view.focused < 0 || document.activeElement !== ui.canvas) hideTooltip();
    }
  });
  ui.canvas.addEventListener('pointerup', (e) => {
    if (!view.drag) return;
    const d = view.drag;
    view.drag = null;
    ui.selection.hidden = true;
    const x = localX(e);
    if (!d.moved) {
      const k = hit(x, localY(e));
      if (k >= 0) {
        const i = view.drawn.i[k];
        view.focused = i; view.focusLane = laneOf[i]; draw(); showRow(i);
        return;
      }
      // A click on bars of counts zooms in on them; on a "+N" it shows the
      // rows of the alerts that found no room there.
      const crowd = crowdAt(x, localY(e));
      if (crowd) { hideTooltip(); showRow(crowd.first); return; }
      if (barAt(x, localY(e))) { hideTooltip(); zoomAt(1 / 8, x); }
      return;
    }
    if (!d.pan) {
      const a = tOf(Math.max(plotLeft(), Math.min(d.x, x))), b = tOf(Math.min(plotLeft() + plotW(), Math.max(d.x, x)));
      if (b > a) { view.start = a; view.end = b; clampView(); draw(); }
    }
  });
  ui.canvas.addEventListener('pointercancel', () => { view.drag = null; ui.selection.hidden = true; });
  ui.canvas.addEventListener('pointerleave', () => { if (!view.drag && document.activeElement !== ui.canvas) hideTooltip(); });
  ui.canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const dx = e.deltaX || (e.shiftKey ? e.deltaY : 0);
    if (dx) { pan(dx / plotW()); return; }
    zoomAt(Math.exp(Math.max(-1, Math.min(1, e.deltaY * 0.002))), localX(e));
  }, { passive: false });

  for (const button of document.querySelectorAll('#timeline .toolbar button')) {
    button.addEventListener('click', () => {
      const act = button.getAttribute('data-act');
      const mid = plotLeft() + plotW() / 2;
      if (act === 'zoom-in') zoomAt(0.5, mid);
      else if (act === 'zoom-out') zoomAt(2, mid);
      else if (act === 'pan-left') pan(-0.25);
      else if (act === 'pan-right') pan(0.25);
      else resetView();
    });
  }

  // ---- the table in pages ---------------------------------------------------

  const pages = Math.max(1, Math.ceil(n / PAGE_ROWS));

  function rowElement(i) {
    const a = alertOf(i);
    const tr = document.createElement('tr');
    tr.id = 'a' + i;
    tr.className = 't' + typeOf[i];
    const cells = [a.type, a.time, a.raw, a.module, a.eventId];
    for (let s = 0; s < servers.length; s++) cells.push(s === a.server ? a.message : '');
    for (const text of cells) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.appendChild(td);
    }
    if (i === view.highlighted) tr.classList.add('hl');
    return tr;
  }

  function renderPage(p) {
    view.page = Math.max(0, Math.min(pages - 1, p));
    const frag = document.createDocumentFragment();
    const end = Math.min(n, (view.page + 1) * PAGE_ROWS);
    for (let i = view.page * PAGE_ROWS; i < end; i++) frag.appendChild(rowElement(i));
    ui.rows.replaceChildren(frag);
    for (const nav of ui.pagers) if (nav.vek) updatePager(nav, end);
  }

  function buildPager(nav) {
    const make = (label, title, go) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.title = title;
      b.addEventListener('click', () => renderPage(go()));
      return b;
    };
    const input = document.createElement('input');
    input.type = 'number';
    input.min = '1';
    input.max = String(pages);
    input.setAttribute('aria-label', 'Page');
    input.addEventListener('change', () => {
      const v = Number(input.value);
      if (Number.isInteger(v)) renderPage(v - 1);
    });
    const of = document.createElement('span');
    const status = document.createElement('span');
    status.className = 'range';
    nav.append(make('\u00AB', 'First page', () => 0), make('\u2039', 'Previous page', () => view.page - 1),
      'Page', input, of, make('\u203A', 'Next page', () => view.page + 1),
      make('\u00BB', 'Last page', () => pages - 1), status);
    nav.hidden = false;
    nav.vek = { input, of, status, buttons: nav.querySelectorAll('button') };
  }

  function updatePager(nav, end) {
    const v = nav.vek;
    v.input.value = String(view.page + 1);
    v.of.textContent = 'of ' + pages.toLocaleString('en-US');
    v.status.textContent = n ? 'alerts ' + (view.page * PAGE_ROWS + 1).toLocaleString('en-US') + '\u2013' +
      end.toLocaleString('en-US') + ' of ' + n.toLocaleString('en-US') : 'no alerts';
    v.buttons[0].disabled = v.buttons[1].disabled = view.page === 0;
    v.buttons[2].disabled = v.buttons[3].disabled = view.page === pages - 1;
  }

  // Shows alert i's row: its page, scrolled to the middle of the window and
  // marked until another row is.
  function showRow(i) {
    if (i < 0 || i >= n) return;
    const old = document.getElementById('a' + view.highlighted);
    if (old) old.classList.remove('hl');
    view.highlighted = i;
    if (Math.floor(i / PAGE_ROWS) !== view.page) renderPage(Math.floor(i / PAGE_ROWS));
    const tr = document.getElementById('a' + i);
    tr.classList.add('hl');
    tr.tabIndex = -1;
    tr.scrollIntoView({ block: 'center' });
    tr.focus({ preventScroll: true });
  }

  // ---- start ------------------------------------------------------------------

  if (n === 0) {
    // No alert has a place on the axis: the timeline stays hidden, since
    // it would show a span that no alert has, and the page says why in its
    // place. The table stays as written.
    ui.section.setAttribute('data-state', 'empty');
  } else {
    ui.section.hidden = false;
    if (ui.note) ui.note.hidden = true;
    // The plain rows are read: dropping them now spares the first layout a
    // table that the pages replace anyway.
    ui.rows.replaceChildren();
    resize();
    draw();

    // Lays out and draws again when the plot's width changes.
    (function followWidth() {
      let lastWidth = ui.plot.clientWidth;
      new ResizeObserver(() => {
        if (ui.plot.clientWidth === lastWidth) return;
        lastWidth = ui.plot.clientWidth;
        resize();
        draw();
      }).observe(ui.plot);
    })();
  }

  // Read-only hooks for tests and measurements: copies, never the page's
  // own state. Positions are in viewport pixels, as a pointer sees them.
  function viewportPoint(k) {
    const box = ui.canvas.getBoundingClientRect();
    return { index: view.drawn.i[k], x: box.left + view.drawn.x[k], y: box.top + view.drawn.y[k] };
  }
  Object.defineProperty(window, 'vekTimeline', {
    value: Object.freeze({
      lanes: () => lanes.map((l) => ({
        name: l.name, marks: l.marks.length, drawn: l.layout ? l.layout.drawn : 0,
        counted: l.layout ? l.layout.counted : 0, outside: l.layout ? l.layout.outside : 0,
        asCounts: !!(l.layout && l.layout.hist),
      })),
      markPositions: (lane) => {
        const out = [];
        for (let k = 0; k < view.drawn.count; k++) if (laneOf[view.drawn.i[k]] === lane) out.push(viewportPoint(k));
        return out;
      },
      markPosition: (i) => { const k = slotOf(i); return k >= 0 ? viewportPoint(k) : null; },
      // The places of a lane where alerts found no room: how many, the first
      // of them in the list, and where their "+N" is.
      crowds: (lane) => {
        const l = lanes[lane], out = [];
        if (!l || !l.layout || !l.layout.band) return out;
        const box = ui.canvas.getBoundingClientRect();
        const band = l.layout.band;
        band.count.forEach((count, c) => {
          if (count) out.push({ count, first: band.first[c], x: box.left + plotLeft() + c, y: box.top + laneTop(lane) + 9.5 });
        });
        return out;
      },
      // layoutLane on a lane of its own: alerts 0, 1, ... at times (ms, in
      // time order) of types, on a plot w pixels wide from 0 that shows
      // start to end. Marks and band columns as plain objects; the band
      // only where it counts alerts, the bars only where they do.
      layoutLane: (times, types, start, end, w) => {
        const marks = Int32Array.from(times, (t, k) => k);
        const layout = layoutLane(marks, Float64Array.from(times), Uint8Array.from(types), start, end, 0, w);
        const out = { outside: layout.outside, drawn: layout.drawn, counted: layout.counted, marks: [], band: [], bars: null };
        const m = layout.marks;
        for (let k = 0; k < layout.drawn; k++) out.marks.push({ index: m.index[k], x: m.x[k], dx: m.dx[k], level: m.level[k] });
        if (layout.band) {
          layout.band.count.forEach((count, col) => {
            if (count) out.band.push({ col, count, type: layout.band.type[col] - 1, first: layout.band.first[col] });
          });
        }
        const h = layout.hist;
        if (h) {
          out.bars = { per: h.per, max: h.max, buckets: h.buckets, counts: [] };
          for (let bi = 0; bi < h.buckets; bi++) {
            if (h.sums[bi]) out.bars.counts.push({ bar: bi, types: Array.from(h.counts.subarray(bi * 4, bi * 4 + 4)) });
          }
        }
        return out;
      },
      alert: (i) => {
        if (!(i >= 0 && i < n)) return null;
        const a = alertOf(i);
        return {
          index: i, server: servers[a.server], type: a.type, time: a.time, rawTime: a.raw,
          module: a.module, eventId: a.eventId, message: a.message,
        };
      },
      count: () => n,
      unreadable: () => data.unreadable,
      unplaced: () => document.querySelectorAll('#unplaced tbody tr').length,
      view: () => ({ start: view.start, end: view.end }),
      // The ticks of the last draw, each its instant and label, the step
      // between them, and the changes of the zone's offset in view.
      axis: () => view.axis && {
        step: view.axis.step, ticks: view.axis.ticks.map(([t, label]) => ({ t, label })),
        changes: view.axis.changes.map(([t, offset]) => ({ t, offset })),
      },
      draws: () => view.draws,
      firstDrawMs: () => view.firstDrawMs,
      firstFrameMs: () => view.firstFrameMs,
      readyMs: () => view.readyMs,
    }),
    enumerable: true,
  });
})();
