"""The events of a recorded run, in the order the gdb tracer emits them: the
start, each call at its return (and those in flight at the end), each
write(2) with its result, main's return, the bound, the kernel's totals, and
how the program ended, which the runner saw. See events for the
pieces of the tracer this runs on the recorder's records."""

import struct

from road.model import protocol
from road.calls import stdio_calls, streams
from road.readers.recorder.events import (
    MissingValue,
    RecordedMemory,
    RecordedReader,
    RecordedStreams,
    Site,
    error_name,
    signal_name,
)
from road.readers.recorder.log import Body, LoggedChange, spans_at, table
from road.calls import processes
from road.calls.conversions import argument_bits
from road.calls.memory import READ_LIMIT
from road.calls.printf_arguments import PLANS
from road.calls.stdio_calls import HELD_MOST
from road.calls.writes import write_seen
from road.calls.threads import Pending


# How many different entries of one function are kept for their next coming.
MAX_MISSES = 4096
NO_PLACE = (1 << 64) - 1
# A shaped record is written after its shape's, which a whole log always holds.
MISSING_SHAPE = "the recorder's log names a call's shape it does not hold: the rest of the run is not read"


def read_state(words) -> tuple:
    """A read's stream state as calls.streams.Streams gives it: the read
    pointer, the end of what is read ahead, the buffer's start, and the
    stream's place in its file, or None where the recorder found none."""
    pointer, end, base, place = words
    return pointer, end, base, None if place == NO_PLACE else place


class PlannedCall(Pending):
    """A call an EntryPlan read, between its entry and its return. Made for
    every such call, it is made without Pending's __init__: what a write(2)
    inside the call changes starts as a class default, which the change
    replaces on the call (written grows as bytes, a new object each time),
    and its record is made only where it is asked for, at an end the call
    did not return from or a return the reference path reads."""

    __slots__ = ("plan", "arguments", "descriptor")
    stack = 0
    written = b""
    written_length = 0
    written_known = True
    overlapped = False

    def __init__(self, plan, arguments: tuple, descriptor):
        self.plan = plan
        self.arguments = arguments
        self.descriptor = descriptor

    @property
    def after(self) -> dict:
        return self.plan.after

    @property
    def record(self) -> dict:
        return {**self.plan.record, "arguments": self.arguments}


class EntryPlan:
    """What every entry of one function from one site in one shape shares
    (the same frames, stream, descriptor, constants named, tags and the words
    the function's fixed arguments took, so the same format): all but the
    values its conversions took, worked out once by the reference path and
    reused. Only plain integer, character and pointer conversions of a
    function that writes are planned; every other entry takes the reference
    path (Decoder.reference_entry)."""

    __slots__ = (
        "values",
        "fixed",
        "conversions",
        "record",
        "call",
        "after",
        "descriptor",
        "unsigned",
        "buffered_fields",
        "made",
        "one",
    )

    def __init__(self, values, fixed, conversions, record, call, after, descriptor, unsigned: bool):
        self.values = values  # reads the conversions' words, or None for none
        self.fixed = fixed  # the arguments before the conversions'
        self.conversions = conversions  # (an Argument's fields, the value's mask, its sign bit or 0) each
        self.record = record  # the call's fields known at entry, but its arguments
        self.call = call  # a Call's fields: its defaults, then record's
        self.after = after  # what stdio_calls kept for the return
        self.descriptor = descriptor
        self.unsigned = unsigned  # the function's result: an address, a size_t
        # (flags, buffer size) -> a call's fields but its values (Decoder.call_fields)
        self.buffered_fields: dict = {}
        # The calls made, by (their fields' id, result, produced, more), of a plan that takes no values
        self.made = {} if values is None else None
        self.one = conversions[0] if values is not None and len(conversions) == 1 else None

    def arguments(self, data, at: int) -> tuple:
        if self.values is None:
            return self.fixed
        if self.one is not None:
            # One conversion (print_int's): made without the loop's list and zip.
            fields, mask, sign = self.one
            value = self.values(data, at)[0] & mask
            if value & sign:
                value -= sign << 1
            state = fields.copy()
            state["value"] = value
            argument = object.__new__(protocol.Argument)
            object.__setattr__(argument, "__dict__", state)
            return self.fixed + (argument,)
        made = []
        for (fields, mask, sign), value in zip(self.conversions, self.values(data, at)):
            value &= mask
            if value & sign:
                value -= sign << 1
            argument = object.__new__(protocol.Argument)
            state = argument.__dict__
            state.update(fields)
            state["value"] = value
            made.append(argument)
        return self.fixed + tuple(made)


class Decoder:
    """Turns a log's records into events. program: the facts the runner knew
    before the run (the convention, the word, the byte order, the sites of
    the program once its modules are known, the scanf names)."""

    def __init__(self, convention, word: int, big_endian: bool, make_sites, scanf_names):
        self.convention = convention
        self.word = word
        self.big_endian = big_endian
        self.order = ">" if big_endian else "<"
        self.make_sites = make_sites  # modules -> sites.Sites over the run's files
        self.table = stdio_calls.traced_functions(scanf_names or stdio_calls.SCANF_NAMES)
        self.events: list = []
        self.numbers: dict = {}  # the kernel's thread id -> gdb's thread number
        self.modules: list = []
        self.functions: dict = {}  # id -> (name, real address)
        self.named: dict = {}  # id -> (stdio_calls.Function, the symbol its entry is named by)
        self.structs: dict = {}  # a count of words -> the Struct that reads them
        self.reads: dict = {}  # id -> whether the function reads
        # One memory for every return, its spans each return's own: made once, for speed.
        self.return_memory = RecordedMemory(word, big_endian, [])
        self.entry_memory = RecordedMemory(word, big_endian, [])
        self.three_words, self.nine_words, self.thirteen_words = (
            self.words(n).unpack_from for n in (3, 9, 13)
        )
        self.nine_words_made = self.words(9).pack
        self.library = "glibc"  # whose FILE flags the returns hold
        self.reader = RecordedReader(convention, self.entry_memory, [])
        self.misses: dict = {}  # function -> entries read that were not kept before
        self.records: dict = {}  # (thread, frames, the kept entry) -> the call's fields known at entry
        self.made: dict = {}  # (those fields, what its return read) -> the Call
        self.kept_records: set = set()  # the ids of the records kept, which live as long as this
        self.constants: dict = {}  # address -> Span
        self.streams = RecordedStreams({})
        self.pending: dict = {}  # thread number -> [Pending]
        self.site = None
        self.entries: dict = {}  # an entry's kept bytes -> (arguments, after)
        self.calls = 0
        self.writes = 0
        self.bounded = False
        self.held: dict = {}  # a standard descriptor -> the (device, inode) it holds, None for none
        self.descriptors = None  # processes.StandardDescriptors, once both are known
        self.last_write: dict = {}  # thread -> bytes asked of its last write
        self.failure = ""  # why some record could not be read
        self.executing = None  # (thread, where in the events, path) of an exec not known to have failed
        self.long_double = table().items["long_double"]  # the tag of an item two words wide
        # Entries and returns read by EntryPlans where they can be; False
        # reads every one by the reference path, which the plans are held to.
        self.planned = True
        # (function, counts) -> (the bytes an entry is planned by, its values'
        # words, and the plans of its entries outside a traced call and
        # inside one: the entry's bytes from its thread up to its values ->
        # an EntryPlan, None for none, or {its values' bytes: EntryPlan})
        self.shapes: dict = {}
        self.window = table().span_ends["window"]
        head = table().record_head
        self.thread_back = head.size - head.offset("thread")  # from a record's body back to its thread
        self.write_return_size = self.words(9).size  # a return's words, of a function that does not read
        span_head = struct.Struct(self.order + table().span_head.format)
        self.span_head, self.span_size = span_head.unpack_from, span_head.size

    def run(self, log, numbers=None, logged=None) -> list:
        """The events of a log's records, in order. gdb numbers the threads in
        the order the kernel made them; numbers, where given, holds that for
        each of the kernel's thread ids, else each is numbered as first seen
        (numbered_in_order then says whether that was the kernel's order).
        logged: the writes qemu logged after the record at each offset."""
        logged = logged or {}
        self.numbers = dict(numbers or {})
        handlers = {
            "start": self.on_start,
            "module": self.on_module,
            "function": self.on_function,
            "constant": self.on_constant,
            "write": self.on_write,
            "write-result": self.on_write_result,
            "main-returned": self.on_main_returned,
            "bound": self.on_bound,
            "forked": self.on_forked,
            "executing": self.on_executing,
            "exec-failed": self.on_exec_failed,
            "descriptor": self.on_descriptor,
            "opened": self.on_opened,
        }
        layout = table()
        by_number = {number: handlers[name] for number, name in layout.kinds.items() if name in handlers}
        data, view, order = log.data, memoryview(log.data), self.order
        head = struct.Struct(order + layout.record_head.format)
        head_size, head = head.size, head.unpack_from
        entry_kind, returned_kind = layout.kind("entry"), layout.kind("returned")
        shape_kind, shaped_kind = layout.kind("entry-shape"), layout.kind("shaped-entry")
        # A shape's number -> (its entries' counts, their bytes up to the items' words);
        # (the kernel's thread id, a shape's number) -> an entry's bytes from its thread on, but the words.
        shapes, shaped = {}, {}
        thread_and_count = struct.Struct(order + "II")
        return_shape_kind, shaped_return_kind = layout.kind("return-shape"), layout.kind("shaped-return")
        # A write's return shape's number -> its words but the result and pointers, and its spans' count.
        return_shapes = {}
        shape_words, shaped_words = (struct.Struct(f"{order}{count}Q") for count in (7, 3))
        records = layout.numbers["records_offset"]
        entry, returned, numbered = self.on_entry, self.on_return, self.numbers
        planned_return, pending = self.planned_return, self.pending
        plans_by_shape, thread_back = self.shapes, self.thread_back
        at, end = 0, len(data)
        last_tid = thread = None
        while at + head_size <= end:
            size, kind, function, _, tid, count = head(data, at)
            if size < head_size or at + size > end:
                break  # a head the program had not written
            if tid != last_tid:
                thread = numbered.get(tid) or numbered.setdefault(tid, len(numbered) + 1)
                last_tid = tid
            if kind == shaped_kind:
                if count not in shapes:
                    self.failure = self.failure or MISSING_SHAPE
                    break
                # As the entry of the shape's bytes and these words, which a shape's entries were
                # before; its plan found as on_entry would find it, but without the whole entry made.
                # Nothing is kept for each shape but its bytes: a recorder that names every entry's
                # shape anew (it has been seen to) would make as many.
                counts = shapes[count][0]
                before = shaped.get((tid, count))
                if before is None:
                    before = shaped[tid, count] = thread_and_count.pack(tid, counts) + shapes[count][1]
                found = plans_by_shape.get((function, counts))
                if found is None:
                    found = self.shape_of(function, counts)
                planned, values, outside, inside = found
                # Where the words of the fixed arguments end, so the values start, in the body.
                fixed_end = thread_back + planned - len(before)
                body = at + head_size
                stack = pending.get(thread)
                plan = None
                if stack is not None and fixed_end >= 0:
                    plans = inside if stack and any(stack) else outside
                    if plans is not None:
                        plan = plans.get(before + data[body : body + fixed_end])
                        if type(plan) is dict:
                            plan = plan.get(data[body + fixed_end : at + size])
                if type(plan) is EntryPlan and at + size - body - fixed_end == 8 * values:
                    stack.append(PlannedCall(plan, plan.arguments(data, body + fixed_end), plan.descriptor))
                else:
                    whole = before + data[body : at + size]
                    entry(function, thread, shapes[count][0], whole, self.thread_back, len(whole))
            elif kind == shaped_return_kind:
                if count not in return_shapes:
                    self.failure = self.failure or MISSING_SHAPE
                    break
                # As the return of the shape's words and these, which a shape's returns were before.
                valid, counted, before_base, after_base, flags, held, spans, plain, buffer = return_shapes[
                    count
                ]
                result, before_pointer, after_pointer = shaped_words.unpack_from(data, at + head_size)
                stack = pending.get(thread)
                top = stack[-1] if stack else None
                if (
                    plain
                    and type(top) is PlannedCall
                    and not top.written
                    and top.written_known
                    and not top.overlapped
                ):
                    # on_return's planned reading, without the words gathered for it.
                    stack.pop()
                    spans_start = at + head_size + shaped_words.size
                    pointers = (before_base, before_pointer, after_base, after_pointer)
                    planned_return(top, spans, result, pointers, buffer, data, spans_start)
                else:
                    words = (result, valid, counted, before_base, before_pointer, after_base, after_pointer)
                    parts = (words + (flags, held), at + head_size + shaped_words.size, at + size)
                    returned(function, thread, spans, data, at + head_size, parts)
            elif kind == entry_kind:
                entry(function, thread, count, data, at + head_size, at + size)
            elif kind == return_shape_kind:
                number, *words = shape_words.unpack_from(data, at + head_size)
                # Whether its returns may be planned ones (on_return): both states read, one span at most.
                return_shapes[number] = (*words, count, words[0] == 3 and count <= 1, (words[4], words[5]))
            elif kind == shape_kind:
                number = struct.unpack_from(order + "Q", data, at + head_size)[0]
                shapes[number] = (count, data[at + head_size + 8 : at + size])
            elif kind == returned_kind:
                returned(function, thread, count, data, at + head_size)
            elif kind in by_number:
                by_number[kind](function, thread, Body(view[at + head_size : at + size], order))
            if logged and records + at in logged:
                for write in logged[records + at]:
                    self.on_logged_write(thread, write)
            at += size
        return self.events

    def numbered_in_order(self) -> bool:
        return sorted(self.numbers, key=self.numbers.get) == sorted(self.numbers)

    def kernel_numbers(self) -> dict:
        return {tid: number for number, tid in enumerate(sorted(self.numbers), 1)}

    def emit(self, event) -> None:
        self.events.append(event)

    # The run's facts, before its calls.

    def on_start(self, _function, _thread, body: Body) -> None:
        pid, word, stdin, stdout, stderr, _, _ = body.words(7)
        self.streams = RecordedStreams(
            {
                address: name
                for address, name in ((stdin, "stdin"), (stdout, "stdout"), (stderr, "stderr"))
                if address
            }
        )
        self.site = Site(self.make_sites(self.modules))
        self.emit(protocol.Started(pid=pid, word=word, windows=False))

    def on_module(self, _function, _thread, body: Body) -> None:
        start, end, bias = body.words(3)
        self.modules.append((start, end, bias, body.text()))

    def on_function(self, function, _thread, body: Body) -> None:
        address = body.word()
        self.functions[function] = (body.text(), address)

    def on_constant(self, _function, _thread, body: Body) -> None:
        span = body.span()
        self.constants[span.address] = span

    # The calls.

    def function_of(self, function: int):
        """(the stdio function, the symbol the tracer would have named its entry
        by: of the names one entry has, the first it breaks on)."""
        if function not in self.named:
            name, address = self.functions.get(function, ("", 0))
            addresses = {known: found for known, found in self.functions.values()}
            same = [other for other in self.table if address and addresses.get(other) == address]
            self.named[function] = (self.table[name], same[0] if same else name)
        return self.named[function]

    def words(self, count: int) -> struct.Struct:
        if count not in self.structs:
            self.structs[count] = struct.Struct(f"{self.order}{count}Q")
        return self.structs[count]

    def on_entry(self, function, thread, counts: int, data: bytes, start: int, end: int) -> None:
        """back, stream, descriptor; the frames, the constants named, the
        items' tags and words, the spans kept (recorder/linux/calls.cpp).
        An entry that keeps no spans is read by its shape's plan, made when
        the shape first comes."""
        shape = self.shapes.get((function, counts))
        if shape is None:
            shape = self.shape_of(function, counts)
        planned, values, outside, inside = shape
        stack = self.pending.get(thread)
        if stack is None:
            stack = self.pending[thread] = []
        plans = inside if stack and any(stack) else outside
        if plans is None:
            self.reference_entry(function, thread, counts, data, start, end)
            return
        # The thread's kernel id and the counts, then the body up to the values.
        key = data[start - self.thread_back : start + planned]
        plan = plans.get(key, False)
        if plan is False:
            if len(plans) >= MAX_MISSES:
                self.reference_entry(function, thread, counts, data, start, end)
                return
            plans[key] = self.plan_of(function, thread, counts, data, start, end, stack, False)
            return  # the reference path read this one, its first
        if type(plan) is dict:
            # Its values are not planned (a string's address): each of them is its own plan.
            values_key = data[start + planned : end]
            found = plan.get(values_key, False)
            if found is False:
                if len(plan) >= MAX_MISSES:
                    self.reference_entry(function, thread, counts, data, start, end)
                    return
                plan[values_key] = self.plan_of(function, thread, counts, data, start, end, stack, True)
                return
            plan = found
        if plan is None or start + planned + 8 * values != end:
            self.reference_entry(function, thread, counts, data, start, end)
            return
        stack.append(PlannedCall(plan, plan.arguments(data, start + planned), plan.descriptor))

    def shape_of(self, function: int, counts: int) -> tuple:
        """(how many bytes of an entry of these counts its plan is found by:
        all up to its items' words, and the words its function's fixed
        arguments take; how many words follow them; the plans of its entries
        made outside a traced call and inside one, both None for an entry
        that keeps spans or a decoder that plans none)."""
        frame_count, item_count = counts & 0xFF, (counts >> 8) & 0xFF
        constant_count = counts >> 24
        fixed = min(len(self.function_of(function)[0].shape), item_count)
        planned = 8 * (3 + frame_count + constant_count) + ((item_count + 7) & ~7) + 8 * fixed
        plans = self.planned and not counts & 0xFF0000
        shape = (planned, item_count - fixed, {} if plans else None, {} if plans else None)
        self.shapes[function, counts] = shape
        return shape

    def plan_of(self, function, thread, counts: int, data: bytes, start: int, end: int, stack, whole: bool):
        """The entry read by the reference path, and the plan its shape's
        later entries are read by, or None where they are not planned: the
        plan read of this entry must give the reference's arguments. whole:
        the plan of these values alone; else where the format's conversions
        are not planned, {these values: their plan}, which the other values
        join as they come."""
        before = len(stack)
        self.reference_entry(function, thread, counts, data, start, end)
        pending = stack[-1] if len(stack) > before else None
        if pending is None:
            return None
        after = pending.after
        known = after["function"]
        if known.reads or known.adds_none or known.linked_in or "scanf" in known.name:
            return None
        planned, values, _, _ = self.shapes[function, counts]
        item_count = (counts >> 8) & 0xFF
        tags_at = start + planned - 8 * (item_count - values) - ((item_count + 7) & ~7)
        if any(tag != table().items["integer"] for tag in data[tags_at : tags_at + item_count]):
            return None
        if start + planned + 8 * values != end:
            return None
        arguments = pending.record["arguments"]
        formats = [a for a in arguments if a.kind == "format" and a.text is not None]
        conversions = []
        if formats and not whole:
            conversions = self.conversions_of(formats[0].text.encode("latin-1"))
        if conversions is None:
            return {data[start + planned : end]: self.plan_for(pending, data, start + planned, 0, [])}
        if len(conversions) != (0 if whole else values) or len(arguments) < len(conversions):
            return None
        return self.plan_for(pending, data, start + planned, len(conversions), conversions)

    def plan_for(self, pending, data: bytes, at: int, values: int, conversions: list):
        """The plan of an entry the reference read (pending), its values
        from at on, where it reads the same arguments; else None."""
        arguments = pending.record["arguments"]
        after = pending.after
        known = after["function"]
        record = {name: value for name, value in pending.record.items() if name != "arguments"}
        defaults, _ = protocol._shape(protocol.Call)
        plan = EntryPlan(
            self.words(values).unpack_from if values else None,
            tuple(arguments[: len(arguments) - values]),
            conversions,
            record,
            {**defaults, **record},
            after,
            pending.descriptor,
            known.unsigned,
        )
        if plan.arguments(data, at) != tuple(arguments):
            return None
        return plan

    def conversions_of(self, fmt: bytes):
        """(an Argument's fields, the mask of its value, its sign bit or 0)
        for each conversion of a format the reference read, in order; None
        where one is not a plain integer, character or pointer."""
        found = PLANS.get((fmt, self.convention.printf_positions))
        if found is None or found[1]:
            return None
        word_bits = 8 * self.word
        made = []
        for item, role in found[0]:
            if role != "value" or item.long_double or item.floating or item.wide:
                return None
            if item.kind in "pn":
                made.append(("pointer", (1 << word_bits) - 1, 0, item.text))
                continue
            if item.kind in "cC":
                made.append(("char", (1 << 32) - 1, 1 << 31, item.text))
                continue
            if item.kind not in ("d", "i", "o", "u", "x", "X"):
                return None
            bits = argument_bits(item, self.word, self.convention.long_bytes)
            if bits > word_bits:
                return None
            made.append(("number", (1 << bits) - 1, 1 << (bits - 1) if item.kind in "di" else 0, item.text))
        return [
            (vars(protocol.Argument(kind, value=0, conversion=text)), mask, sign)
            for kind, mask, sign, text in made
        ]

    def reference_entry(self, function, thread, counts: int, data: bytes, start: int, end: int) -> None:
        """on_entry's reading of any entry, the one the plans are held to."""
        frame_count = counts & 0xFF
        if frame_count:
            back, stream, descriptor, *frames = self.words(3 + frame_count).unpack_from(data, start)
            frames = tuple(frames)
        else:
            back, stream, descriptor = self.three_words(data, start)
            frames = (back,)
        stack = self.pending.setdefault(thread, [])
        found = self.site.of(thread, frames, any(stack))
        if found is None:
            stack.append(None)  # not traced: its return is passed over
            return
        key = (function, stream, data[start + 8 * (3 + frame_count) : end])
        found_entry = self.entries.get(key)
        kept = found_entry is not None
        if not kept:
            found_entry = self.read_entry(function, stream, counts, key[2])
            # Kept for the entries that come again (print_newline's); a
            # function whose every entry differs (print_int's) is not kept past
            # a while.
            misses = self.misses[function] = self.misses.get(function, 0) + 1
            if misses < MAX_MISSES:
                self.entries[key] = found_entry
                kept = True
        arguments, after = found_entry
        if arguments is None:
            stack.append(None)
            return
        record_key = (thread, frames, id(found_entry)) if kept else None
        entry = self.records.get(record_key) if kept else None
        if entry is None:
            known, symbol = self.function_of(function)
            routine, caller, through, tail_call, (source, line) = found
            entry = {"thread": thread, "function": known.name, "symbol": symbol, "routine": routine}
            entry["caller"] = caller
            if through:
                entry["through"] = through
            if tail_call:
                entry["tail_call"] = True
            if line:
                entry["source"], entry["line"] = source, line
            entry["arguments"] = arguments
            if kept:
                self.records[record_key] = entry
                self.kept_records.add(id(entry))
        pending = Pending(entry, 0, after)
        pending.descriptor = None if descriptor >> 63 else descriptor
        stack.append(pending)

    def read_entry(self, function: int, stream: int, counts: int, rest: bytes) -> tuple:
        """(the arguments, what stdio_calls keeps for the return) of an entry
        whose kept values (rest: the constants named, the items, the spans)
        first came."""
        item_count, span_count, constant_count = (counts >> 8) & 0xFF, (counts >> 16) & 0xFF, counts >> 24
        at = 8 * constant_count
        named = self.words(constant_count).unpack_from(rest)
        tags = rest[at : at + item_count]
        at += (item_count + 7) & ~7
        long_double = self.long_double
        words = self.words(item_count + tags.count(long_double)).unpack_from(rest, at)
        at += 8 * len(words)
        items, taken = [], 0
        for tag in tags:
            items.append((tag, words[taken], words[taken + 1] if tag == long_double else 0))
            taken += 2 if tag == long_double else 1
        spans = spans_at(rest, at, span_count, self.order) if span_count else []
        if named:
            constants = self.constants
            spans += [constants[address] for address in named if address in constants]
        # Nothing read keeps the memory or the reader: one of each serves every entry.
        memory = self.entry_memory
        memory.spans = spans
        reader = self.reader
        reader.start(self.convention, items)
        self.streams.hold(stream, None, None, None)
        try:
            arguments, after = self.function_of(function)[0].read_entry(
                reader, memory, self.streams, self.site.sites.symbol
            )
            return tuple(arguments), after
        except MissingValue as error:
            self.failure = self.failure or str(error)
            return None, None

    def on_return(self, function, thread, span_count: int, data: bytes, start: int, shaped=None) -> None:
        """result, which states were read, count; the stream's state before
        and after; its flags and buffer's size after; the spans kept. A
        planned call's return that holds both states and one span at most,
        with no write(2) made inside the call, is read here, as
        Function.read_return reads a write's: the rest by reference_return.
        shaped: a shaped return's nine words, where its spans start in data
        and where they end; its return's bytes are made of them only for the
        reference path."""
        stack = self.pending.get(thread)
        pending = stack.pop() if stack else None
        if pending is None:
            return
        if type(pending) is not PlannedCall or span_count > 1 or pending.written:
            self.reference_return(function, pending, span_count, *self.whole_return(data, start, shaped))
            return
        if shaped is None:
            words, spans_start = self.nine_words(data, start), start + self.write_return_size
        else:
            words, spans_start, _ = shaped
        result, valid, _, before_base, before_pointer, base, pointer, flags, size = words
        if valid != 3 or not pending.written_known or pending.overlapped:
            self.reference_return(function, pending, span_count, *self.whole_return(data, start, shaped))
            return
        pointers = (before_base, before_pointer, base, pointer)
        self.planned_return(pending, span_count, result, pointers, (flags, size), data, spans_start)

    def planned_return(self, pending, span_count: int, result: int, pointers, buffer, data, spans_start):
        """The Call of a planned call's return that on_return finds needs no
        reference: its result; the stream's buffer's base and pointer before
        and after; its flags and buffer's size after; its one span at most,
        from spans_start in data."""
        before_base, before_pointer, base, pointer = pointers
        plan = pending.plan
        fields = plan.buffered_fields.get(buffer)
        if fields is None:
            fields = self.call_fields(plan, *buffer)
        waiting = 0
        if before_base == base and before_base and pointer >= before_pointer:
            # Nothing flushed: the bytes the buffer gained.
            address, length = before_pointer, pointer - before_pointer
        else:
            if before_base and before_pointer >= before_base:
                waiting = before_pointer - before_base
            address, length = base, pointer - base
            if not base or not 0 <= length <= HELD_MOST:
                length = 0
        produced = b""
        if length > 0 and span_count:
            # RecordedMemory.readable_prefix over the one span.
            at = spans_start
            span_address, total, offset, kept, end = self.span_head(data, at)
            if span_address <= address < span_address + (total or 1):
                at += self.span_size
                first = address - span_address
                if (
                    end == self.window
                    and offset <= first
                    and first + length <= offset + kept <= len(data) - at
                ):
                    # The bytes asked for are all among those kept: the window's zeros need not be made.
                    produced = data[at + first - offset : at + first - offset + length]
                elif end == self.window:
                    contents = bytes(offset) + data[at : at + kept] + bytes(max(total - offset - kept, 0))
                    produced = contents[first : first + length]
                else:
                    first = at + address - span_address
                    produced = data[first : min(first + length, at + kept)]
        if waiting:
            produced = produced[waiting:]
        shown = produced[:READ_LIMIT]
        result = result if plan.unsigned else (result & 0x7FFFFFFF) - (result & 0x80000000)
        more = len(produced) + max(pending.written_length, 0) - len(shown)
        made = plan.made
        if made is not None:
            # A plan that takes no values (print_newline's): a call the same as
            # one before is that call again, as the reference path keeps it.
            key = (id(fields), result, shown, more)
            call = made.get(key)
            if call is not None:
                self.events.append(call)
                self.calls += 1
                return
        # A copy of the shared fields keeps their shared keys, made faster than filled one by one.
        state = fields.copy()
        state["arguments"] = pending.arguments
        state["result"] = result
        state["produced"] = shown
        state["more"] = more
        call = object.__new__(protocol.Call)
        object.__setattr__(call, "__dict__", state)
        if made is not None and len(made) < MAX_MISSES:
            made[key] = call
        self.events.append(call)
        self.calls += 1

    def whole_return(self, data: bytes, start: int, shaped) -> tuple:
        """(the bytes, where the return starts in them) of a return, a
        shaped one's as the whole return it stands for."""
        if shaped is None:
            return data, start
        words, spans_start, end = shaped
        return self.nine_words_made(*words) + data[spans_start:end], 0

    def call_fields(self, plan, flags: int, size: int) -> dict:
        """A planned Call's fields but those of its values: its defaults,
        those known at entry, and how its stream is buffered after a return
        of these flags and buffer's size (and the descriptor of a stream
        not standard), as read_return finds them."""
        fields = dict(plan.call)
        stream = plan.after["stream"]
        if self.streams.known and stream:
            buffered = streams.buffering(self.library, flags, size)
            if buffered is not None and buffered[0]:
                fields["buffering"], fields["buffer_size"] = buffered
            if stream not in self.streams.known:
                fields["descriptor"] = plan.descriptor
        fields = plan.buffered_fields[flags, size] = protocol.shared_state(protocol.Call, fields)
        return fields

    def reference_return(self, function, pending, span_count: int, data: bytes, start: int) -> None:
        """on_return's reading of any return, the one the plans are held to."""
        after = pending.after
        reads = self.reads.get(function)
        if reads is None:
            reads = self.reads[function] = after["function"].reads
        words = (self.thirteen_words if reads else self.nine_words)(data, start)
        result, valid = words[0], words[1]
        if reads:
            before, after_state = read_state(words[3:7]), read_state(words[7:11])
            states = (None, before if valid & 1 else None, None, after_state if valid & 2 else None)
        else:
            before, after_state = words[3:5], words[5:7]
            states = (before if valid & 1 else None, None, after_state if valid & 2 else None, None)
        # The entry's shared template, which read_return only reads, set for this call.
        after["write_state"], after["read_state"] = states[0], states[1]
        memory = self.return_memory
        memory.spans = spans_at(data, start + 8 * len(words), span_count, self.order) if span_count else []
        buffered = streams.buffering(self.library, *words[-2:]) if valid & 2 else None
        self.streams.hold(after["stream"], states[2], states[3], pending.descriptor, buffered)
        returned = after["function"].read_return(result, pending, memory, self.streams)
        if id(pending.record) in self.kept_records:
            # A call the same as one before (print_newline's) is that call's record again.
            call_key = (id(pending.record), *returned.values())
            call = self.made.get(call_key)
            if call is None:
                call = self.made[call_key] = protocol.made_from(protocol.Call, pending.record, returned)
        else:
            call = protocol.made_from(protocol.Call, pending.record, returned)
        self.events.append(call)
        self.calls += 1

    # The writes.

    def on_write(self, _function, thread, body: Body) -> None:
        descriptor, asked, _, kept = body.words(4)
        descriptor = descriptor - (1 << 64) if descriptor >> 63 else descriptor
        data = body.bytes(kept)
        self.writes += 1
        self.last_write[thread] = asked
        self.emit(write_seen(self.in_flight().get(thread, []), thread, descriptor, asked, data))

    def on_logged_write(self, thread: int, write) -> None:
        """A write qemu logged, as the tracer under qemu reads it: its bytes
        where they are known, else none kept; or a change of what a standard
        descriptor holds."""
        if self.bounded:
            return
        if isinstance(write, LoggedChange):
            self.emit(protocol.Redirected(descriptor=write.descriptor, now=write.now))
            return
        length = write.length if write.length is not None else max(write.result, 0)
        data = write.data or b""
        self.writes += 1
        in_flight = self.in_flight().get(thread, [])
        self.emit(write_seen(in_flight, thread, write.descriptor, length, data, write.data is not None))
        result = processes.write_result(thread, write.result, length, 8)
        if result is not None:
            self.emit(result)

    def on_write_result(self, _function, thread, body: Body) -> None:
        if thread not in self.last_write:
            return
        result = processes.write_result(thread, body.word(), self.last_write.pop(thread), 8)
        if result is not None:
            self.emit(result)

    # The run's end.

    def on_main_returned(self, _function, _thread, body: Body) -> None:
        place = body.word()
        self.emit(protocol.MainReturned(input_place=None if place == NO_PLACE else place))

    def on_bound(self, _function, _thread, _body) -> None:
        self.bounded = True
        self.emit(protocol.Bound(calls=self.calls))

    def on_descriptor(self, _function, _thread, body: Body) -> None:
        """What a standard descriptor holds: the first of each, as main
        starts, is what later ones are told against."""
        descriptor, is_open, device, inode = body.words(4)
        self.held[descriptor] = (device, inode) if is_open else None
        if self.descriptors is None:
            if set(self.held) >= set(processes.STANDARD_DESCRIPTORS):
                self.descriptors = processes.StandardDescriptors(self.held.get)
            return
        self.events += self.descriptors.changes()

    def on_opened(self, _function, _thread, body: Body) -> None:
        descriptor = body.word()
        self.emit(protocol.Opened(descriptor=descriptor, path=body.text()))

    def on_forked(self, _function, _thread, _body) -> None:
        self.emit(protocol.Forked())

    def on_executing(self, _function, thread, body: Body) -> None:
        self.executing = (thread, len(self.events), body.text())

    def on_exec_failed(self, _function, thread, _body) -> None:
        if self.executing and self.executing[0] == thread:
            self.executing = None

    def in_flight(self) -> dict:
        return {thread: [p for p in stack if p is not None] for thread, stack in self.pending.items()}

    def finish(self, returncode: int | None, totals=None) -> list:
        """The end as the tracer sees it: an exec that went through, with the
        calls it ended in flight; the kernel's totals (syscw, wchar) of a run
        that exited; a fatal signal's stop, the calls it ended in flight; the
        exit. returncode is None for a program the job stopped."""
        if self.executing:
            _, index, path = self.executing
            ended = processes.unreturned(self.in_flight(), "")
            self.events[index:index] = [*ended, protocol.Executed(path=path)]
            self.pending.clear()
        if totals is not None and returncode is not None and returncode >= 0:
            writes, written = totals
            self.emit(
                protocol.Totals(
                    writes=writes, bytes=written, calls_traced=self.calls, writes_traced=self.writes
                )
            )
        signal = signal_name(-returncode) if returncode is not None and returncode < 0 else ""
        if signal:
            self.emit(protocol.Signal(name=signal))
        if not self.bounded:
            self.events += processes.unreturned(self.in_flight(), signal)
        status = returncode if returncode is not None and returncode >= 0 else None
        self.emit(protocol.Exit(status=status, signal=signal))
        self.emit(protocol.End())
        return self.events


__all__ = ["Decoder", "error_name"]
