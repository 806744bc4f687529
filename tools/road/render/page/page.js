/* The page's steps. Each program's data (road.steps, laid out by the job)
   says where each call's bytes and each write lie on a stream's strip and,
   step by step, how far the calls had filled it and how many writes had
   come; this script only draws that. It builds the page's elements itself
   and puts every byte and word into them as text. */
(function () {
  "use strict";
  var LINE = 16; // bytes a line of a strip
  var CHUNK = 1024; // bytes drawn at once, when they come into view
  var SHOWN_CAP = 256; // the most bytes a line of the step's state spells out
  var programs = {};
  var order = [];
  var active = null;

  document.documentElement.classList.add("js");

  function element(name, className, words) {
    var made = document.createElement(name);
    if (className) made.className = className;
    if (words !== undefined) made.textContent = words;
    return made;
  }

  function groups(flat, width) {
    var found = [];
    for (var i = 0; i < flat.length; i += width) found.push(flat.slice(i, i + width));
    return found;
  }

  function shownCharacter(hex) {
    if (hex === "??") return "?";
    var value = parseInt(hex, 16);
    var escapes = { 10: "\\n", 13: "\\r", 9: "\\t", 0: "\\0", 32: "\u2423" };
    if (escapes[value] !== undefined) return escapes[value];
    return value > 32 && value < 127 ? String.fromCharCode(value) : "\u00b7";
  }

  // The span of a list ([number, start, length, ...], by start) holding offset, or null.
  function spanAt(spans, offset) {
    var low = 0;
    var high = spans.length - 1;
    while (low <= high) {
      var middle = (low + high) >> 1;
      var span = spans[middle];
      if (offset < span[1]) high = middle - 1;
      else if (offset >= span[1] + span[2]) low = middle + 1;
      else return span;
    }
    return null;
  }

  function hexWords(strip, from, to) {
    var words = [];
    for (var i = from; i < to; i++) words.push(strip.hex.substr(2 * i, 2));
    return words.join(" ");
  }

  function plural(count, noun) {
    return count + " " + noun + (count === 1 ? "" : "s");
  }

  // Strips

  function setUpStrip(program, box, data) {
    // A span is [number, start, length, (written,) its place among the strip's spans].
    var strip = {
      program: program, data: data, hex: data.hex, size: data.hex.length / 2,
      calls: groups(data.c, 3).filter(function (s) { return s[2] > 0; }),
      writes: groups(data.w, 4), box: box, chunks: [], drawn: [], byCall: {}
    };
    strip.untraced = groups(data.un || [], 2).map(function (run, place) { return [place, run[0], run[1] - run[0]]; });
    strip.added = {};
    (data.tm || []).forEach(function (offset) { strip.added[offset] = true; });
    strip.calls.forEach(function (span, place) { span.push(place); strip.byCall[span[0]] = span; });
    strip.writes.forEach(function (span, place) { span.push(place); });
    box.hidden = false;
    var observer = new IntersectionObserver(function (entries) {
      entries.forEach(function (entry) {
        var chunk = entry.target;
        chunk.roadInView = entry.isIntersecting;
        if (!chunk.roadInView) return;
        if (!chunk.roadDrawn) drawChunk(strip, chunk);
        else if (chunk.roadStale) paintChunk(strip, chunk);
      });
    }, { root: box, rootMargin: "100% 0px" });
    for (var start = 0; start < strip.size; start += CHUNK) {
      var chunk = element("div", "chunk");
      var lines = Math.ceil(Math.min(CHUNK, strip.size - start) / LINE);
      chunk.style.height = "calc(var(--row) * " + lines + ")";
      chunk.roadStart = start;
      chunk.roadLines = lines;
      strip.chunks.push(chunk);
      box.appendChild(chunk);
      observer.observe(chunk);
    }
    if (data.m) box.appendChild(element("p", "cut", "\u2026 " + plural(data.m, "more byte") + ", not shown"));
    box.addEventListener("click", function (event) {
      var cell = event.target.closest(".cell");
      if (cell) chooseByte(strip, Number(cell.dataset.i));
    });
    box.addEventListener("keydown", function (event) { stripKey(strip, event); });
    strip.words = box.parentNode.querySelector(".byte-words");
    return strip;
  }

  function firstChosen(strip) {
    var chosen = chosenSpan(strip);
    return chosen ? chosen[1] : 0;
  }

  function drawChunk(strip, chunk) {
    var start = chunk.roadStart;
    var end = Math.min(start + CHUNK, strip.size);
    var made = document.createDocumentFragment();
    var cells = [];
    for (var at = start; at < end; at += LINE) {
      var line = element("div", "line");
      line.appendChild(element("span", "offset", at.toString(16).padStart(6, "0")));
      for (var i = at; i < Math.min(at + LINE, end); i++) {
        var cell = drawCell(strip, i);
        cells.push(cell);
        line.appendChild(cell);
      }
      made.appendChild(line);
    }
    chunk.style.height = "";
    chunk.appendChild(made);
    chunk.roadDrawn = true;
    chunk.roadCells = cells;
    strip.drawn.push(chunk);
    paintChunk(strip, chunk);
  }

  function drawCell(strip, i) {
    var hex = strip.hex.substr(2 * i, 2);
    var cell = element("span", "cell");
    var shown = element("span", "v");
    shown.appendChild(element("b", "", hex));
    shown.appendChild(element("i", "", shownCharacter(hex)));
    cell.appendChild(shown);
    cell.dataset.i = i;
    var base = [];
    var call = spanAt(strip.calls, i);
    if (call) {
      base.push("c", call[3] % 2 ? "even" : "odd");
      if (i === call[1]) { base.push("cs"); cell.dataset.c = call[0]; }
    }
    if (strip.added[i]) base.push("tm");
    if (strip.data.in && spanAt(strip.untraced, i)) base.push("ut");
    var write = spanAt(strip.writes, i);
    if (write) {
      base.push("w");
      if (i === write[1]) {
        base.push("ws");
        cell.dataset.w = strip.data.wl[write[4]] + " " + write[0];
      }
      if (i === write[1] + write[2] - 1) base.push("we");
    }
    cell.roadBase = "cell " + base.join(" ");
    return cell;
  }

  // What a strip shows at a step: where the writes had emptied the buffer
  // to, how far the calls had filled it, the chosen call, and the writes
  // that happen in this step: a write is marked when it comes, never before.
  function lookOf(strip, step) {
    var done = strip.data.d[step];
    var last = done ? strip.writes[done - 1] : null;
    var chosen = chosenSpan(strip, step);
    var carriers = {};
    var happens = strip.program.happens[strip.data.sys ? "system-writes" : "writes"];
    strip.writes.forEach(function (write) {
      if (happens[write[0]] === step) carriers[write[0]] = true;
    });
    var cursor = strip.program.cursor;
    return {
      emptied: last ? last[1] + last[2] : 0,
      filled: strip.data.f === null ? undefined : strip.data.f[step],
      chosen: chosen, carriers: carriers,
      cursor: cursor && cursor.strip === strip ? cursor.i : -1
    };
  }

  function chosenSpan(strip, step) {
    return strip.byCall[step === undefined ? strip.program.step : step] || null;
  }

  function stateOf(strip, look, i) {
    if (strip.data.in) {
      // Standard input: taken by the reads by this step, or left for the next.
      var taken = strip.data.t[strip.program.step];
      if (taken === null) return " n";
      return i < taken ? " ta" : " le";
    }
    if (i < look.emptied) {
      var write = spanAt(strip.writes, i);
      return write && i < write[1] + write[3] ? " r" : " x";
    }
    if (i >= strip.data.u) return " u";
    if (look.filled === undefined) return "";
    if (look.filled === null) return " n";
    return i < look.filled ? " b" : "";
  }

  function paintChunk(strip, chunk) {
    var look = strip.look;
    if (!look) return;
    chunk.roadStale = false;
    var cells = chunk.roadCells;
    for (var j = 0; j < cells.length; j++) {
      var i = chunk.roadStart + j;
      var name = cells[j].roadBase + stateOf(strip, look, i);
      if (look.chosen && i >= look.chosen[1] && i < look.chosen[1] + look.chosen[2]) name += " k";
      var write = name.indexOf(" w") >= 0 ? spanAt(strip.writes, i) : null;
      if (write && look.carriers[write[0]]) name += " q";
      if (i === look.cursor) name += " cur";
      if (cells[j].className !== name) cells[j].className = name;
    }
  }

  function paintStrip(strip, step) {
    strip.look = lookOf(strip, step);
    // A chunk out of view is painted when it comes back into view.
    strip.drawn.forEach(function (chunk) {
      if (chunk.roadInView) paintChunk(strip, chunk);
      else chunk.roadStale = true;
    });
    if (strip.look.chosen) showOffset(strip, strip.look.chosen[1]);
  }

  // Scrolls a strip, not the page, to the line of a byte.
  function showOffset(strip, i) {
    var box = strip.box;
    if (box.scrollHeight <= box.clientHeight) return;
    var chunk = strip.chunks[Math.floor(i / CHUNK)];
    var height = chunk.offsetHeight / chunk.roadLines;
    var top = chunk.offsetTop + Math.floor((i - chunk.roadStart) / LINE) * height;
    if (top < box.scrollTop || top + height > box.scrollTop + box.clientHeight) box.scrollTop = top - height;
  }

  function chooseByte(strip, i) {
    if (i < 0 || i >= strip.size) return;
    var program = strip.program;
    program.cursor = { strip: strip, i: i };
    var call = spanAt(strip.calls, i);
    var write = spanAt(strip.writes, i);
    var hex = strip.hex.substr(2 * i, 2);
    var words = strip.data.s + " byte " + i + ": " + hex + " " + shownCharacter(hex);
    if (strip.data.in) {
      var end = strip.data.t[program.last];
      if (call) words += "; taken by call " + call[0];
      else if (spanAt(strip.untraced, i)) words += "; taken by no traced read";
      else if (end !== null && i >= end) words += "; left unread at the end";
      else words += "; not known which read took it";
    } else {
      if (strip.added[i]) words += "; put there by Windows' text mode before a line feed";
      else words += call ? "; put there by call " + call[0] : "; put there by no traced call";
      words += write ? "; carried by " + strip.data.wl[write[4]] + " " + write[0] : "; carried by no write";
    }
    strip.words.hidden = false;
    strip.words.textContent = words;
    if (call) setStep(program, call[0]);
    else setStep(program, program.step);
    showOffset(strip, i);
  }

  function stripKey(strip, event) {
    var moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -LINE, ArrowDown: LINE };
    var cursor = strip.program.cursor;
    var at = cursor && cursor.strip === strip ? cursor.i : firstChosen(strip);
    if (moves[event.key] !== undefined) chooseByte(strip, Math.max(0, Math.min(strip.size - 1, at + moves[event.key])));
    else if (event.key === "Home") chooseByte(strip, 0);
    else if (event.key === "End") chooseByte(strip, strip.size - 1);
    else return;
    event.preventDefault();
    event.stopPropagation();
  }

  // The console: what a terminal shows of the bytes that had reached the
  // system by a step, obeying line breaks, carriage returns and tabs only;
  // every other control byte is shown as a picture of itself (an escape as
  // \u241b), never obeyed.

  function bytesOf(hex) {
    var bytes = new Uint8Array(hex.length / 2);
    for (var i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
    return bytes;
  }

  function visible(code) {
    if (code < 0x20) return String.fromCharCode(0x2400 + code);
    if (code === 0x7f) return "\u2421";
    if (code >= 0x80 && code < 0xa0) return "\\x" + code.toString(16);
    return null;
  }

  // The pieces reached by a step, those of one stream and encoding after
  // one another joined, so that a character split between writes is whole.
  function reachedPieces(data, step) {
    var joined = [];
    data.p.forEach(function (piece) {
      if (piece[0] > step) return;
      var last = joined[joined.length - 1];
      if (last && last.kind === piece[1] && last.encoding === piece[4] && !last.more) {
        last.hex += piece[2];
        last.more = piece[3];
      } else {
        joined.push({ kind: piece[1], hex: piece[2], more: piece[3], encoding: piece[4] });
      }
    });
    return joined;
  }

  function screenOf(data, step) {
    var lines = [[]];
    var row = 0;
    var column = 0;
    function put(character, kind) {
      var line = lines[row];
      while (line.length < column) line.push([" ", kind]);
      line[column] = [character, kind];
      column++;
    }
    reachedPieces(data, step).forEach(function (piece) {
      var text = new TextDecoder(piece.encoding).decode(bytesOf(piece.hex));
      Array.from(text).forEach(function (character) {
        var code = character.codePointAt(0);
        if (code === 10) { row++; column = 0; lines[row] = lines[row] || []; }
        else if (code === 13) column = 0;
        else if (code === 9) column += 8 - column % 8; // moves, erasing nothing
        else put(visible(code) || character, piece.kind);
      });
      if (piece.more) Array.from("\u2026(" + plural(piece.more, "byte") + " not read)").forEach(function (c) { put(c, piece.kind); });
    });
    return lines;
  }

  function drawConsole(program, step) {
    var data = program.data.console;
    if (!data || !program.console) return;
    var screen = program.console;
    screen.textContent = "";
    var lines = screenOf(data, step);
    var made = document.createDocumentFragment();
    lines.forEach(function (line, place) {
      var run = "";
      var kind = null;
      line.forEach(function (cell) {
        if (kind !== null && cell[1] !== kind) { made.appendChild(element("span", "k-" + kind, run)); run = ""; }
        kind = cell[1];
        run += cell[0];
      });
      if (run) made.appendChild(element("span", "k-" + kind, run));
      if (place < lines.length - 1) made.appendChild(document.createTextNode("\n"));
    });
    if (data.cut_step !== null && step >= data.cut_step) {
      made.appendChild(element("span", "k-cut", "\n\u2026 the rest is not held on the page: " + plural(data.cut, "more byte") + " reached the system by the run's end"));
    }
    screen.appendChild(made);
    screen.scrollTop = screen.scrollHeight;
  }

  // The source: each file's lines, the line of the step's call marked, and
  // on each line that made calls a button that steps to the first of them.

  // The line a call was made from, as the data holds it ({file, line}),
  // or null for none or one past its file's lines.
  function lineOf(data, number) {
    var lines = data.lines;
    if (!lines || number < 1 || number > lines.calls.length) return null;
    var place = lines.calls[number - 1];
    if (place === null || place === undefined) return null;
    var found = lines.places[place];
    var source = data.sources[found.file];
    if (!source || found.line < 1 || found.line > source.lines.length) return null;
    return found;
  }

  function setUpSource(program, box) {
    var data = program.data;
    if (!data.lines || !box) return null;
    var byLine = {};
    for (var number = 1; number <= data.n; number++) {
      var at = lineOf(data, number);
      if (!at) continue;
      var key = at.file + ":" + at.line;
      (byLine[key] = byLine[key] || []).push(number);
    }
    var rows = {};
    data.sources.forEach(function (source, file) {
      box.appendChild(element("h4", "source-path", source.shown));
      if (source.note) box.appendChild(element("p", "source-note", source.note));
      var list = box.appendChild(element("ol", "source-lines"));
      source.lines.forEach(function (text, place) {
        var key = file + ":" + (place + 1);
        var row = list.appendChild(element("li"));
        row.appendChild(element("span", "line-number", String(place + 1)));
        row.appendChild(element("code", "", text));
        var calls = byLine[key];
        if (calls) {
          var words = calls.length === 1 ? "call " + calls[0] : plural(calls.length, "call") + " from " + calls[0];
          var button = row.appendChild(element("button", "line-calls", words));
          button.type = "button";
          button.setAttribute("aria-label", "step to call " + calls[0] + ", line " + (place + 1));
          button.addEventListener("click", function () { setStep(program, calls[0]); });
        }
        rows[key] = row;
      });
    });
    return { box: box, rows: rows, marked: null };
  }

  function markSource(program, step) {
    var pane = program.source;
    if (!pane) return;
    if (pane.marked) { pane.marked.classList.remove("now"); pane.marked.removeAttribute("aria-current"); }
    pane.marked = null;
    var at = lineOf(program.data, step);
    if (!at) return;
    var row = pane.rows[at.file + ":" + at.line];
    if (!row) return;
    row.classList.add("now");
    row.setAttribute("aria-current", "step");
    pane.marked = row;
    var box = pane.box;
    var top = row.offsetTop - box.offsetTop;
    if (top < box.scrollTop || top + row.offsetHeight > box.scrollTop + box.clientHeight) box.scrollTop = top - box.clientHeight / 3;
  }

  // The step's words and state

  function stepWords(program, step) {
    var last = program.last;
    var head = "Step " + step + " of " + last + ": ";
    if (step === 0) return head + "main has started; no call has returned yet.";
    if (step === last) {
      var untraced = program.data.rest ? ", past the traced calls: the run went on untraced" : "";
      return head + "the run's end" + untraced + "; exit status: " + program.data.end + ".";
    }
    // From the data, not the table: the call's row may not be drawn.
    var cells = wordsOf(program.data.calls, step);
    var first = program.threaded ? 1 : 0;
    var call = cells[first] + ", " + cells[first + 1];
    var thread = program.threaded ? " (thread " + cells[0] + ")" : "";
    if (program.noReturn[step]) {
      var why = cells[first + 2].replace(/^no return: /, "");
      return head + "call " + step + " did not return: " + call + ": " + why + thread;
    }
    var result = cells[first + 3] || cells[first + 2];
    return head + "call " + step + " has returned: " + call + " \u2192 " + result + thread;
  }

  // The writes that happen in a step, each with its cause where the data has one.
  function happenedWords(program, step) {
    var said = (program.eventsAt[step] || []).map(function (event) {
      return event.w + (event.cause ? ": " + event.cause : "");
    });
    if (!said.length) return "";
    var words = said.join("; ");
    return words.charAt(0).toUpperCase() + words.slice(1) + ".";
  }

  function bytesLine(list, label, count, words, stream) {
    var term = element("dt", "", label);
    var value = element("dd", stream.kind);
    value.dataset.stream = stream.name;
    value.appendChild(element("span", "count", count));
    if (words) {
      value.appendChild(document.createTextNode(": "));
      value.appendChild(element("span", "bytes", words));
    }
    list.appendChild(term);
    list.appendChild(value);
  }

  // What the system had taken by a step: its count, and the latest bytes of it.
  function reachedWords(strip, step) {
    var done = strip.data.d[step];
    var total = 0;
    for (var j = 0; j < done; j++) total += strip.writes[j][3];
    var pieces = [];
    var room = SHOWN_CAP;
    for (var k = done - 1; k >= 0 && room > 0; k--) {
      var write = strip.writes[k];
      var take = Math.min(room, write[3]);
      if (take > 0) pieces.unshift(hexWords(strip, write[1] + write[3] - take, write[1] + write[3]));
      room -= take;
    }
    var earlier = total - (SHOWN_CAP - room);
    return { count: plural(total, "byte"), words: (earlier > 0 ? "\u2026 (" + earlier + " earlier bytes) " : "") + pieces.join(" ") };
  }

  function named(program, name, system) {
    return program.strips.filter(function (s) { return s.data.sys === system && s.data.s === name; })[0];
  }

  // What the reads had taken of standard input by a step, and what is left
  // for the next read.
  function inputState(list, strip, step) {
    var taken = strip.data.t[step];
    var stream = { name: "stdin", kind: "input" };
    if (taken === null) {
      bytesLine(list, "stdin left", "not known: " + strip.data.nw, "", stream);
      return;
    }
    var left = strip.size - taken + strip.data.m;
    var shown = Math.min(strip.size, taken + SHOWN_CAP);
    var words = hexWords(strip, taken, shown) + (left > shown - taken ? " \u2026" : "");
    bytesLine(list, "stdin left", left ? plural(left, "byte") : "none", words, stream);
  }

  // Each stream's buffer and what reached the system on it; a handle the
  // program wrote to itself, what reached the system on it alone.
  function showState(program, step) {
    var list = program.state;
    list.textContent = "";
    // Past the traced calls the buffer is not known: the run went on untraced.
    var rest = step === program.last ? program.data.rest : "";
    program.strips.forEach(function (strip) {
      var name = strip.data.s;
      if (strip.data.in) return inputState(list, strip, step);
      if (strip.data.sys && named(program, name, false)) return;
      var stream = { name: name, kind: "buffer" };
      var look = strip.look;
      if (strip.data.sys) {
        // No C library buffer of its own: what reached the system is below.
      } else if (rest) {
        bytesLine(list, name + "'s buffer", "not known: " + rest, "", stream);
      } else if (look.filled === null) {
        bytesLine(list, name + "'s buffer", strip.data.nw, "", stream);
      } else {
        var held = Math.max(look.filled - look.emptied, 0);
        var label = step === program.last && held ? "left in " + name + "'s buffer at the end" : name + "'s buffer";
        bytesLine(list, label, held ? plural(held, "byte") : "empty", hexWords(strip, look.emptied, look.emptied + held), stream);
      }
      var reached = reachedWords(named(program, name, true) || strip, step);
      var count = reached.count + (rest ? " by the traced writes" : "");
      bytesLine(list, "reached the system on " + name, count, reached.words, { name: name, kind: "reached" });
    });
    var read = program.data.reads[String(step)];
    if (read !== undefined && step !== program.last) bytesLine(list, "the read", read, "", { name: "stdin", kind: "read" });
  }

  // The tables. One of a long run holds a window of its rows, those the page
  // was made with at first; the data has every row's cells, and the window
  // holding a row is drawn from them when the row is wanted.

  function wordsOf(rows, number) {
    var words = [];
    for (var j = (number - 1) * rows.width; j < number * rows.width; j++) words.push(rows.words[rows.cells[j]]);
    return words;
  }

  function setUpTable(section, kind, rows, size, drawRow) {
    var table = section.querySelector("table." + kind);
    if (!table || !rows) return null;
    var view = {
      body: table.tBodies[0], rows: rows, size: size, first: 1, drawRow: drawRow,
      count: rows.cells.length / rows.width,
      note: section.querySelector('p.rows-note[data-rows="' + kind + '"]')
    };
    if (view.note) {
      view.note.querySelector(".rows-without-script").hidden = true;
      view.note.querySelector(".rows-with-script").hidden = false;
    }
    return view;
  }

  function isDrawn(view, number) {
    return number >= view.first && number < view.first + view.body.rows.length;
  }

  // A row by its number, or null; with draw, the window that holds it is
  // drawn where it is not.
  function rowOf(view, number, draw) {
    if (!view || number < 1 || number > view.count) return null;
    if (!isDrawn(view, number)) {
      if (!draw) return null;
      drawRows(view, number - (number - 1) % view.size);
    }
    return view.body.rows[number - view.first];
  }

  function drawRows(view, first) {
    var made = document.createDocumentFragment();
    var last = Math.min(view.count, first + view.size - 1);
    for (var number = first; number <= last; number++) made.appendChild(view.drawRow(number));
    view.body.textContent = "";
    view.body.appendChild(made);
    view.first = first;
    if (view.note) {
      view.note.querySelector(".rows-first").textContent = first;
      view.note.querySelector(".rows-last").textContent = last;
    }
  }

  // A call's row as the page is made with it: its step, its cells, the one
  // naming its routine a link to the routine's code where the page has it.
  function callRow(program, number) {
    var calls = program.data.calls;
    var row = element("tr", program.noReturn[number] ? "no-return" : "");
    row.appendChild(element("td", "", String(number)));
    var link = calls.links.length ? calls.targets[calls.links[number - 1]] : "";
    var linked = program.threaded ? 1 : 0;
    wordsOf(calls, number).forEach(function (word, place) {
      var cell = row.appendChild(element("td"));
      if (!link || place !== linked) {
        cell.textContent = word;
        return;
      }
      var anchor = cell.appendChild(element("a", "", word));
      anchor.href = "#" + link;
      anchor.tabIndex = -1;
    });
    return row;
  }

  function writeRow(rows, number) {
    var row = element("tr");
    var words = wordsOf(rows, number);
    row.dataset.write = words[0];
    words.forEach(function (word) { row.appendChild(element("td", "", word)); });
    return row;
  }

  // The rows of the writes that happen in this step are marked, each table
  // drawing the window that holds them; where none does, the window of the
  // latest write to have come.
  function markWrites(program) {
    program.marked.forEach(function (row) { row.classList.remove("marked"); });
    program.marked = [];
    [[program.writes, "writes"], [program.systemWrites, "system-writes"]].forEach(function (pair) {
      var view = pair[0];
      if (!view) return;
      var carried = [];
      var latest = 0;
      program.data.events.forEach(function (event) {
        if (event.t !== pair[1] || event.k > program.step) return;
        latest = Math.max(latest, event.n);
        if (event.k === program.step) carried.push(event.n);
      });
      rowOf(view, carried.length ? carried[0] : latest, true);
      if (carried.length && !isDrawn(view, carried[carried.length - 1])) drawRows(view, carried[0]);
      carried.forEach(function (number) {
        var row = rowOf(view, number, false);
        if (row) { row.classList.add("marked"); program.marked.push(row); }
      });
    });
  }

  // One row of a table of calls is reached by Tab, with its link to the
  // routine's code; the arrow keys move from it to the others.
  function reachable(row, reached) {
    row.tabIndex = reached ? 0 : -1;
    var link = row.querySelector("a");
    if (link) link.tabIndex = reached ? 0 : -1;
  }

  function setStep(program, step, quiet) {
    step = Math.max(0, Math.min(program.last, step));
    var previous = rowOf(program.calls, program.step, false);
    if (previous) previous.removeAttribute("aria-current");
    program.step = step;
    var cursor = program.cursor;
    var owner = cursor ? spanAt(cursor.strip.calls, cursor.i) : null;
    if (owner && owner[0] !== step) program.cursor = null;
    var row = rowOf(program.calls, step, true);
    if (row) row.setAttribute("aria-current", "step");
    var reached = row || (program.calls ? program.calls.body.rows[0] : null);
    if (program.reached && program.reached !== reached) reachable(program.reached, false);
    if (reached) reachable(reached, true);
    program.reached = reached;
    program.slider.value = step;
    program.slider.setAttribute("aria-valuetext", "step " + step + " of " + program.last);
    // A button that goes disabled under the focus would drop it to the
    // body: the focus moves to the one that can still step.
    var focused = document.activeElement;
    program.previous.disabled = step === 0;
    program.next.disabled = step === program.last;
    if (focused === program.next && program.next.disabled) program.previous.focus();
    else if (focused === program.previous && program.previous.disabled) program.next.focus();
    program.words.textContent = stepWords(program, step);
    program.happened.textContent = happenedWords(program, step);
    program.strips.forEach(function (strip) { paintStrip(strip, step); });
    showState(program, step);
    drawConsole(program, step);
    markSource(program, step);
    markWrites(program);
    active = program;
    if (!quiet) history.replaceState(null, "", "#" + program.key + "/" + step);
    return row;
  }

  // A program's controls, rows and keys

  function setUp(section) {
    var data = JSON.parse(section.querySelector("script.road-data").textContent);
    var stepper = section.querySelector(".stepper");
    var program = {
      key: data.key, data: data, section: section, step: 0, last: data.n + 1, cursor: null, marked: [],
      slider: stepper.querySelector(".slider"), previous: stepper.querySelector(".previous"),
      next: stepper.querySelector(".next"), words: stepper.querySelector(".step-words"),
      state: stepper.querySelector(".state"), calls: null, noReturn: {},
      happened: stepper.querySelector(".step-writes"), eventsAt: {}, happens: { writes: {}, "system-writes": {} }
    };
    data.events.forEach(function (event) {
      (program.eventsAt[event.k] = program.eventsAt[event.k] || []).push(event);
      program.happens[event.t][event.n] = event.k;
    });
    stepper.hidden = false;
    var panes = section.querySelector(".panes");
    if (panes) panes.hidden = false;
    program.console = section.querySelector(".console");
    program.source = setUpSource(program, section.querySelector(".source"));
    Array.prototype.forEach.call(section.querySelectorAll(".with-script"), function (words) { words.hidden = false; });
    var legend = section.querySelector(".legend-box");
    if (legend) legend.hidden = false;
    var table = section.querySelector("table.calls");
    if (table) {
      program.threaded = table.tHead.rows[0].cells[1].textContent === "thread";
      data.calls.no_return.forEach(function (number) { program.noReturn[number] = true; });
      program.calls = setUpTable(section, "calls", data.calls, data.window, function (number) {
        return callRow(program, number);
      });
      Array.prototype.forEach.call(table.tBodies[0].querySelectorAll("a"), function (link) { link.tabIndex = -1; });
      table.tBodies[0].addEventListener("click", function (event) {
        var row = event.target.closest("tr");
        if (row && !event.target.closest("a")) setStep(program, program.calls.first + row.sectionRowIndex);
      });
      table.tBodies[0].addEventListener("keydown", function (event) { rowKey(program, event); });
    }
    program.writes = writesTable(section, data, "writes");
    program.systemWrites = writesTable(section, data, "system-writes");
    program.strips = Array.prototype.map.call(section.querySelectorAll(".strip"), function (box) {
      return setUpStrip(program, box, box.dataset.strip === "input" ? data.input : data.strips[Number(box.dataset.strip)]);
    });
    program.slider.addEventListener("input", function () { setStep(program, Number(program.slider.value)); });
    program.previous.addEventListener("click", function () { setStep(program, program.step - 1); });
    program.next.addEventListener("click", function () { setStep(program, program.step + 1); });
    section.addEventListener("focusin", function () { active = program; });
    section.addEventListener("pointerdown", function () { active = program; });
    programs[program.key] = program;
    order.push(program);
    setStep(program, 0, true);
  }

  function writesTable(section, data, kind) {
    var rows = data.writes[kind];
    return setUpTable(section, kind, rows, data.window, function (number) { return writeRow(rows, number); });
  }

  function rowKey(program, event) {
    var moves = { ArrowUp: -1, ArrowDown: 1 };
    var row = event.target.closest("tr");
    if (!row) return;
    var step = program.calls.first + row.sectionRowIndex;
    if (moves[event.key] !== undefined) step = Math.max(1, Math.min(program.data.n, program.step + moves[event.key]));
    else if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    var chosen = setStep(program, step);
    if (chosen) { chosen.focus(); chosen.scrollIntoView({ block: "nearest" }); }
  }

  function pageKey(event) {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    var target = event.target;
    if (target.closest && target.closest("input, textarea, select, .strip, .beside-scroll, .console, .source")) return;
    var section = target.closest ? target.closest("section.program") : null;
    var program = (section && programs[section.id]) || active || order[0];
    if (!program) return;
    event.preventDefault();
    setStep(program, program.step + (event.key === "ArrowLeft" ? -1 : 1));
  }

  // A program run twice, to a file and at a terminal: a switch of two tabs,
  // one run shown at a time, each with its own steps and address.

  function setUpTwins(box) {
    var tabs = Array.prototype.slice.call(box.querySelectorAll('[role="tab"]'));
    box.querySelector('[role="tablist"]').hidden = false;
    function choose(chosen, focus) {
      tabs.forEach(function (tab) {
        var mine = tab === chosen;
        tab.setAttribute("aria-selected", mine ? "true" : "false");
        tab.tabIndex = mine ? 0 : -1;
        document.getElementById(tab.getAttribute("aria-controls")).hidden = !mine;
      });
      if (focus) chosen.focus();
      var program = programs[chosen.getAttribute("aria-controls")];
      if (program) { active = program; history.replaceState(null, "", "#" + program.key + "/" + program.step); }
    }
    tabs.forEach(function (tab, place) {
      tab.addEventListener("click", function () { choose(tab, false); });
      tab.addEventListener("keydown", function (event) {
        var moves = { ArrowLeft: -1, ArrowRight: 1 };
        if (moves[event.key] === undefined) return;
        event.preventDefault();
        event.stopPropagation();
        choose(tabs[(place + moves[event.key] + tabs.length) % tabs.length], true);
      });
    });
    tabs.forEach(function (tab) {
      document.getElementById(tab.getAttribute("aria-controls")).hidden = tab.getAttribute("aria-selected") !== "true";
    });
    return { tabs: tabs, choose: choose };
  }

  // Shows a program's part where it is a run behind a tab not chosen.
  function reveal(section) {
    var box = section.closest(".twins");
    if (!box || !box.roadTwins || !section.hidden) return;
    box.roadTwins.choose(box.querySelector('[aria-controls="' + section.id + '"]'), false);
  }

  // The address: #NAME/STEP shows that step of that program.
  // A step past the run's end is its end, and the address says so.
  function fromAddress() {
    var address;
    try {
      address = decodeURIComponent(location.hash.slice(1));
    } catch (error) {
      return; // not an address the page made: left as it is
    }
    var at = address.lastIndexOf("/");
    if (at <= 0) return;
    var program = programs[address.slice(0, at)];
    var step = address.slice(at + 1);
    if (!program || !/^[0-9]+$/.test(step)) return;
    reveal(program.section);
    setStep(program, Number(step), Number(step) <= program.last);
    program.section.scrollIntoView();
  }

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll("section.program"), function (section) {
      if (section.querySelector("script.road-data")) setUp(section);
    });
    Array.prototype.forEach.call(document.querySelectorAll(".twins"), function (box) {
      box.roadTwins = setUpTwins(box);
    });
    active = order[0] || null;
    document.addEventListener("keydown", pageKey);
    window.addEventListener("hashchange", fromAddress);
    fromAddress();
  }

  start();
})();
