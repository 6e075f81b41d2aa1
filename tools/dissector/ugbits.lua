-- SPDX-License-Identifier: MIT
-- Wireshark/tshark dissector for the ugbits transfer on UDP port 60019.
--
-- Load it for one run:   tshark -X lua_script:ugbits.lua -r capture.pcapng
-- or for good by copying it into the personal Lua plugin folder
-- (~/.local/lib/wireshark/plugins/).
--
-- Three kinds of datagram travel, none with a length or version field:
--   initial send request  client -> server  "INI"
--   retransmit request    client -> server  "REQ", a zero byte, 1024 entries
--                                           (entry k at offset 4 + k; 1 means
--                                           chunk k was received)
--   chunk datagram        server -> client  4 ASCII digits, then the payload
--
-- The server hands runs of up to 63 equal-size chunk datagrams to the kernel
-- as one buffer to be cut into datagrams of that size (UDP segmentation
-- offload), and a capture on its own host, loopback included, sees the
-- buffer before the cut: one packet. Such a packet, from the server's port,
-- that cuts at one size into slices (the last may be shorter) each opening
-- with a valid chunk header, the numbers ascending, is decoded as the run of
-- chunks it carries: two or more full chunks (1028 bytes each) or
-- header-only chunks past the end of a short file (4 bytes each), or three
-- or more of any other one size.
--
-- Which side a datagram belongs to is decided by its ports first: sent to the
-- server's port, it is a request; sent from it, a chunk datagram. Only when
-- the ports do not tell (both or neither are the server's port, as with
-- "Decode As" on another port) does the content decide: a datagram opening
-- with "INI" or "REQ" is a request, any other of at least 4 bytes a chunk
-- datagram. Requests are then classified as the server classifies them, by
-- their first three bytes alone; whatever is neither kind is malformed.

local SERVER_PORT = 60019
local CHUNK_SIZE = 1024
local CHUNK_COUNT = 1024
local HEADER_SIZE = 4
local DATAGRAM_MAX = HEADER_SIZE + CHUNK_SIZE
local TAG_SIZE = 3
local TABLE_OFFSET = 4
-- The table carries entries 0 to 1023; chunk 1024 has none and the server
-- resends it with every retransmit request.
local TABLE_ENTRIES = DATAGRAM_MAX - TABLE_OFFSET
local LAST_TABLE_CHUNK = TABLE_ENTRIES - 1
local ENTRY_RECEIVED = 1
-- How many of the chunks a retransmit request asks for are listed by number.
local FIRST_MISSING_SHOWN = 10

local KIND_MALFORMED = 0
local KIND_INITIAL = 1
local KIND_RETRANSMIT = 2
local KIND_CHUNK = 3

local DIRECTION_UNKNOWN = 0
local DIRECTION_TO_SERVER = 1
local DIRECTION_FROM_SERVER = 2

local ugbits = Proto("ugbits", "ugbits file transfer")

local kind_names = {
    [KIND_MALFORMED] = "Malformed",
    [KIND_INITIAL] = "Initial send request",
    [KIND_RETRANSMIT] = "Retransmit request",
    [KIND_CHUNK] = "Chunk datagram",
}
local direction_names = {
    [DIRECTION_UNKNOWN] = "undetermined",
    [DIRECTION_TO_SERVER] = "client to server",
    [DIRECTION_FROM_SERVER] = "server to client",
}

local f = {
    kind = ProtoField.uint8("ugbits.kind", "Kind", base.DEC, kind_names),
    direction = ProtoField.uint8("ugbits.direction", "Direction", base.DEC, direction_names),
    decided_by = ProtoField.string("ugbits.decided_by", "Direction decided by"),
    length = ProtoField.uint32("ugbits.length", "Datagram length", base.DEC),
    tag = ProtoField.string("ugbits.tag", "Tag"),
    extra = ProtoField.bytes("ugbits.extra", "Bytes after the tag"),
    extra_length = ProtoField.uint32("ugbits.extra_length", "Extra bytes", base.DEC),
    separator = ProtoField.uint8("ugbits.request.separator", "Separator", base.HEX),
    entry0 = ProtoField.uint8("ugbits.request.entry0", "Entry 0", base.DEC),
    table = ProtoField.bytes("ugbits.request.table", "Receipt table"),
    carried = ProtoField.uint32("ugbits.request.carried", "Entries carried for chunks 1 to 1023", base.DEC),
    received = ProtoField.uint32("ugbits.request.received", "Chunks marked received", base.DEC),
    not_received = ProtoField.uint32("ugbits.request.not_received", "Chunks not marked received", base.DEC),
    first_missing = ProtoField.uint16("ugbits.request.first_missing", "Not marked received", base.DEC),
    resent = ProtoField.uint32("ugbits.request.resent", "Chunks the server resends", base.DEC),
    header = ProtoField.string("ugbits.chunk.header", "Header"),
    number = ProtoField.int32("ugbits.chunk.number", "Chunk number", base.DEC),
    payload_length = ProtoField.uint32("ugbits.chunk.payload_length", "Payload length", base.DEC),
    payload = ProtoField.bytes("ugbits.chunk.payload", "Payload"),
    accepted = ProtoField.bool("ugbits.chunk.accepted", "Taken by the client"),
    run_datagrams = ProtoField.uint32("ugbits.run.datagrams", "Datagrams in the offloaded run", base.DEC),
    run_datagram_size = ProtoField.uint32("ugbits.run.datagram_size", "Size of each datagram of the run",
        base.DEC),
    run_datagram = ProtoField.none("ugbits.run.datagram", "Datagram"),
}
ugbits.fields = {
    f.kind, f.direction, f.decided_by, f.length, f.tag, f.extra, f.extra_length, f.separator, f.entry0,
    f.table, f.carried, f.received, f.not_received, f.first_missing, f.resent,
    f.header, f.number, f.payload_length, f.payload, f.accepted, f.run_datagrams, f.run_datagram_size,
    f.run_datagram,
}

local e = {
    extra_bytes = ProtoExpert.new("ugbits.extra_bytes", "Initial send request with bytes after \"INI\"",
        expert.group.PROTOCOL, expert.severity.WARN),
    short_request = ProtoExpert.new("ugbits.short_request", "Retransmit request shorter than 1028 bytes",
        expert.group.PROTOCOL, expert.severity.WARN),
    long_request = ProtoExpert.new("ugbits.long_request", "Retransmit request longer than 1028 bytes",
        expert.group.PROTOCOL, expert.severity.WARN),
    entry0 = ProtoExpert.new("ugbits.entry0_not_zero", "Entry 0 is not 0",
        expert.group.PROTOCOL, expert.severity.WARN),
    separator = ProtoExpert.new("ugbits.separator_not_zero", "Byte 3 of a retransmit request is not 0",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_number = ProtoExpert.new("ugbits.bad_number", "Chunk number outside 1 to 1024",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_header = ProtoExpert.new("ugbits.bad_header", "Chunk header is not four ASCII digits",
        expert.group.PROTOCOL, expert.severity.WARN),
    long_chunk = ProtoExpert.new("ugbits.long_chunk", "Chunk datagram longer than 1028 bytes",
        expert.group.PROTOCOL, expert.severity.WARN),
    malformed = ProtoExpert.new("ugbits.malformed", "Malformed datagram",
        expert.group.MALFORMED, expert.severity.ERROR),
}
ugbits.experts = {
    e.extra_bytes, e.short_request, e.long_request, e.entry0, e.separator,
    e.bad_number, e.bad_header, e.long_chunk, e.malformed,
}

ugbits.prefs.port = Pref.uint("UDP port", SERVER_PORT, "The server's UDP port")

local function plural(n, one, many)
    if n == 1 then
        return one
    end
    return many
end

-- Which side sent the datagram, and on what grounds: by the ports, and by
-- the content only where the ports do not tell.
local function direction_of(tvb, pinfo)
    local port = ugbits.prefs.port
    local to_server = pinfo.dst_port == port
    local from_server = pinfo.src_port == port
    if to_server and not from_server then
        return DIRECTION_TO_SERVER, "port"
    end
    if from_server and not to_server then
        return DIRECTION_FROM_SERVER, "port"
    end
    if tvb:len() >= TAG_SIZE then
        local tag = tvb:raw(0, TAG_SIZE)
        if tag == "INI" or tag == "REQ" then
            return DIRECTION_TO_SERVER, "content"
        end
    end
    if tvb:reported_len() >= HEADER_SIZE then
        return DIRECTION_FROM_SERVER, "content"
    end
    return DIRECTION_UNKNOWN, "content"
end

-- The chunk number as the client reads the header: leading blanks, an
-- optional sign, then decimal digits up to the first other byte, never past
-- the fourth byte; 0 where no digit is found.
local function read_chunk_number(header)
    local i = 1
    local n = #header
    while i <= n do
        local c = header:byte(i)
        if c ~= 32 and (c < 9 or c > 13) then
            break
        end
        i = i + 1
    end
    local negative = false
    if i <= n then
        local c = header:byte(i)
        if c == 43 or c == 45 then
            negative = c == 45
            i = i + 1
        end
    end
    local value = 0
    while i <= n do
        local c = header:byte(i)
        if c < 48 or c > 57 then
            break
        end
        value = value * 10 + (c - 48)
        i = i + 1
    end
    if negative then
        return -value
    end
    return value
end

-- Printable form of header bytes for the Info column.
local function printable(text)
    return (text:gsub("[^%w%p ]", "."))
end

local function mark_malformed(tree, pinfo, why)
    tree:add(f.kind, KIND_MALFORMED):set_generated()
    tree:add_proto_expert_info(e.malformed, "Malformed: " .. why)
    pinfo.cols.info = "Malformed: " .. why
end

local function dissect_initial(tvb, pinfo, tree)
    local length = tvb:reported_len()
    tree:add(f.kind, KIND_INITIAL):set_generated()
    tree:add(f.tag, tvb(0, TAG_SIZE))
    local info = "Initial send request"
    local extra = length - TAG_SIZE
    if extra > 0 then
        local item = tree:add(f.extra_length, extra):set_generated()
        if tvb:len() > TAG_SIZE then
            tree:add(f.extra, tvb(TAG_SIZE))
        end
        item:add_proto_expert_info(e.extra_bytes, string.format(
            "Initial send request with %d %s after \"INI\" (the server ignores them)",
            extra, plural(extra, "byte", "bytes")))
        info = string.format("%s, %d extra %s", info, extra, plural(extra, "byte", "bytes"))
    end
    pinfo.cols.info = info
end

-- Counts the entries of chunks 1 to 1023 and lists the first chunks not marked
-- received. Entries the datagram does not carry count as not received, as the
-- server counts them.
local function read_table(tvb)
    local carried_bytes = math.min(tvb:len(), DATAGRAM_MAX) - TABLE_OFFSET
    local entries = ""
    if carried_bytes > 0 then
        entries = tvb:raw(TABLE_OFFSET, carried_bytes)
    end
    local received = 0
    local missing = {}
    for k = 1, LAST_TABLE_CHUNK do
        if k + 1 <= #entries and entries:byte(k + 1) == ENTRY_RECEIVED then
            received = received + 1
        elseif #missing < FIRST_MISSING_SHOWN then
            missing[#missing + 1] = k
        end
    end
    local carried = math.max(0, math.min(#entries - 1, LAST_TABLE_CHUNK))
    return received, LAST_TABLE_CHUNK - received, missing, carried
end

local function dissect_retransmit(tvb, pinfo, tree, length_item)
    local length = tvb:reported_len()
    tree:add(f.kind, KIND_RETRANSMIT):set_generated()
    tree:add(f.tag, tvb(0, TAG_SIZE))
    if length < DATAGRAM_MAX then
        length_item:add_proto_expert_info(e.short_request, string.format(
            "Retransmit request of %d bytes, shorter than %d: the entries it lacks count as not received",
            length, DATAGRAM_MAX))
    elseif length > DATAGRAM_MAX then
        length_item:add_proto_expert_info(e.long_request, string.format(
            "Retransmit request of %d bytes, longer than %d: the server reads only the first %d",
            length, DATAGRAM_MAX, DATAGRAM_MAX))
    end
    if tvb:len() > TAG_SIZE then
        local sep_item = tree:add(f.separator, tvb(TAG_SIZE, 1))
        if tvb(TAG_SIZE, 1):uint() ~= 0 then
            sep_item:add_proto_expert_info(e.separator)
        end
    end
    if tvb:len() > TABLE_OFFSET then
        local table_length = math.min(tvb:len(), DATAGRAM_MAX) - TABLE_OFFSET
        tree:add(f.table, tvb(TABLE_OFFSET, table_length))
        local entry0 = tvb(TABLE_OFFSET, 1):uint()
        local entry_item = tree:add(f.entry0, tvb(TABLE_OFFSET, 1))
        if entry0 ~= 0 then
            entry_item:add_proto_expert_info(e.entry0, string.format("Entry 0 is %d, not 0", entry0))
        end
    end
    local received, not_received, missing, carried = read_table(tvb)
    tree:add(f.carried, carried):set_generated()
    tree:add(f.received, received):set_generated()
    tree:add(f.not_received, not_received):set_generated()
    for _, k in ipairs(missing) do
        tree:add(f.first_missing, k):set_generated()
    end
    -- Chunk 1024 has no entry and is always resent.
    tree:add(f.resent, not_received + 1):set_generated()
    local info = string.format("Retransmit request, %d bytes, %d received, %d not received",
        length, received, not_received)
    if #missing > 0 then
        local list = table.concat(missing, ",", 1, #missing)
        if not_received > #missing then
            list = list .. ",..."
        end
        info = info .. " (" .. list .. ")"
    end
    pinfo.cols.info = info
end

local function dissect_request(tvb, pinfo, tree, length_item)
    local length = tvb:reported_len()
    if length < TAG_SIZE or tvb:len() < TAG_SIZE then
        mark_malformed(tree, pinfo, string.format("%d %s to the server, too short for a request",
            length, plural(length, "byte", "bytes")))
        return
    end
    local tag = tvb:raw(0, TAG_SIZE)
    if tag == "INI" then
        dissect_initial(tvb, pinfo, tree)
    elseif tag == "REQ" then
        dissect_retransmit(tvb, pinfo, tree, length_item)
    else
        mark_malformed(tree, pinfo, string.format(
            "%d bytes to the server opening with \"%s\", neither request (the server drops it)",
            length, printable(tag)))
    end
end

local function is_four_digits(header)
    return header:match("^%d%d%d%d$") ~= nil
end

-- A chunk header the client takes: four digits naming chunk 1 to 1024.
local function valid_header_number(header)
    if not is_four_digits(header) then
        return nil
    end
    local number = tonumber(header)
    if number < 1 or number > CHUNK_COUNT then
        return nil
    end
    return number
end

-- The chunk numbers of the packet (its bytes, of that length) cut into
-- slices of SIZE bytes, or nil unless every slice opens with a valid header
-- (the last slice may be shorter, but holds a header) and the numbers
-- ascend, as they do in every answer.
local function slice_numbers(bytes, length, size)
    local numbers = {}
    local previous = 0
    for offset = 0, length - 1, size do
        if length - offset < HEADER_SIZE then
            return nil
        end
        local number = valid_header_number(bytes:sub(offset + 1, offset + HEADER_SIZE))
        if number == nil or number <= previous then
            return nil
        end
        numbers[#numbers + 1] = number
        previous = number
    end
    return numbers
end

-- The chunk numbers and the datagram size of an offloaded run, or nil when
-- the packet is not one: from the server's port, captured whole, and cut at
-- one size of at most 1028 bytes into slices as slice_numbers takes them:
-- at least two for the sizes of full and of header-only chunks, at least
-- three for any other size. Two slices of another size are no run: at most
-- one chunk of a file is neither full nor empty, and a single full chunk's
-- payload holds four bytes that read as a later chunk's header, at one of
-- its 500 offsets past the middle, about once in 16,000 datagrams of random
-- bytes. The smallest size that fits is taken: a larger one would read the
-- headers of several header-only chunks as one chunk's payload (a run of
-- 58 such chunks, 232 bytes, also cuts at 228 into two slices).
local function offloaded_run(tvb, pinfo)
    local length = tvb:reported_len()
    if pinfo.src_port ~= ugbits.prefs.port or tvb:len() < length or length < 2 * HEADER_SIZE then
        return nil
    end
    local bytes = tvb:raw(0, length)
    if valid_header_number(bytes:sub(1, HEADER_SIZE)) == nil then
        return nil
    end
    for size = HEADER_SIZE, math.min(DATAGRAM_MAX, length - HEADER_SIZE) do
        -- A quick look at the second slice's first byte before the whole cut.
        local second = bytes:byte(size + 1)
        local enough = size == HEADER_SIZE or size == DATAGRAM_MAX or length > 2 * size
        if enough and second >= 48 and second <= 57 then
            local numbers = slice_numbers(bytes, length, size)
            if numbers ~= nil then
                return numbers, size
            end
        end
    end
    return nil
end

-- "0001-0063", or ascending stretches joined by commas ("0001,0007-0009"),
-- the first ten stretches only.
local STRETCHES_SHOWN = 10
local function describe_run(numbers)
    local parts = {}
    local i = 1
    while i <= #numbers do
        local j = i
        while j < #numbers and numbers[j + 1] == numbers[j] + 1 do
            j = j + 1
        end
        if #parts == STRETCHES_SHOWN then
            parts[#parts + 1] = "..."
            break
        end
        if j > i then
            parts[#parts + 1] = string.format("%04d-%04d", numbers[i], numbers[j])
        else
            parts[#parts + 1] = string.format("%04d", numbers[i])
        end
        i = j + 1
    end
    return table.concat(parts, ",")
end

-- Each slice of an offloaded run as the chunk datagram the kernel makes of
-- it, with the fields of a single chunk datagram.
local function dissect_offloaded_run(tvb, pinfo, tree, numbers, datagram_size)
    local length = tvb:reported_len()
    tree:add(f.kind, KIND_CHUNK):set_generated()
    tree:add(f.run_datagrams, #numbers):set_generated()
    tree:add(f.run_datagram_size, datagram_size):set_generated()
    for i, number in ipairs(numbers) do
        local offset = (i - 1) * datagram_size
        local size = math.min(datagram_size, length - offset)
        local payload_length = size - HEADER_SIZE
        local item = tree:add(f.run_datagram, tvb(offset, size))
        item:set_text(string.format("Chunk %d, %d payload bytes (datagram %d of %d)", number, payload_length, i,
            #numbers))
        item:add(f.header, tvb(offset, HEADER_SIZE))
        item:add(f.number, tvb(offset, HEADER_SIZE), number)
        item:add(f.payload_length, payload_length):set_generated()
        if payload_length > 0 then
            item:add(f.payload, tvb(offset + HEADER_SIZE, payload_length))
        end
        item:add(f.accepted, true):set_generated()
    end
    pinfo.cols.info = string.format("Chunks %s (%d datagrams, offloaded)", describe_run(numbers), #numbers)
end

local function dissect_chunk(tvb, pinfo, tree, length_item)
    local length = tvb:reported_len()
    local run, datagram_size = offloaded_run(tvb, pinfo)
    if run ~= nil then
        dissect_offloaded_run(tvb, pinfo, tree, run, datagram_size)
        return
    end
    if length < HEADER_SIZE or tvb:len() < HEADER_SIZE then
        mark_malformed(tree, pinfo, string.format("%d %s from the server, too short for a chunk header",
            length, plural(length, "byte", "bytes")))
        return
    end
    local header = tvb:raw(0, HEADER_SIZE)
    local number = read_chunk_number(header)
    local payload_length = length - HEADER_SIZE
    tree:add(f.kind, KIND_CHUNK):set_generated()
    local header_item = tree:add(f.header, tvb(0, HEADER_SIZE))
    local number_item = tree:add(f.number, tvb(0, HEADER_SIZE), number)
    tree:add(f.payload_length, payload_length):set_generated()
    if tvb:len() > HEADER_SIZE then
        tree:add(f.payload, tvb(HEADER_SIZE))
    end
    local warnings = {}
    if not is_four_digits(header) then
        header_item:add_proto_expert_info(e.bad_header, string.format(
            "Chunk header \"%s\" is not four ASCII digits (read as %d)", printable(header), number))
        warnings[#warnings + 1] = "header not four digits"
    end
    local number_ok = number >= 1 and number <= CHUNK_COUNT
    if not number_ok then
        number_item:add_proto_expert_info(e.bad_number, string.format(
            "Chunk number %d outside 1 to %d", number, CHUNK_COUNT))
        warnings[#warnings + 1] = "number outside 1 to 1024"
    end
    local length_ok = length <= DATAGRAM_MAX
    if not length_ok then
        length_item:add_proto_expert_info(e.long_chunk, string.format(
            "Chunk datagram of %d bytes, longer than %d", length, DATAGRAM_MAX))
        warnings[#warnings + 1] = "longer than 1028 bytes"
    end
    -- What the client does with it: it takes any number from 1 to 1024 as it
    -- reads the header, in a datagram of at most 1028 bytes.
    tree:add(f.accepted, number_ok and length_ok):set_generated()
    local info
    if is_four_digits(header) then
        info = string.format("Chunk %d, %d payload bytes", number, payload_length)
    else
        info = string.format("Chunk \"%s\" (read as %d), %d payload bytes", printable(header), number,
            payload_length)
    end
    if #warnings > 0 then
        info = info .. " [" .. table.concat(warnings, "; ") .. "; " ..
            ((number_ok and length_ok) and "taken by the client" or "dropped by the client") .. "]"
    end
    pinfo.cols.info = info
end

function ugbits.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "UGBITS"
    local tree = root:add(ugbits, tvb())
    local direction, decided_by = direction_of(tvb, pinfo)
    tree:add(f.direction, direction):set_generated()
    tree:add(f.decided_by, decided_by):set_generated()
    local length_item = tree:add(f.length, tvb:reported_len()):set_generated()
    if direction == DIRECTION_TO_SERVER then
        dissect_request(tvb, pinfo, tree, length_item)
    elseif direction == DIRECTION_FROM_SERVER then
        dissect_chunk(tvb, pinfo, tree, length_item)
    else
        local length = tvb:reported_len()
        mark_malformed(tree, pinfo, string.format("%d %s, neither a request nor a chunk datagram",
            length, plural(length, "byte", "bytes")))
    end
    return tvb:len()
end

local registered_port = nil

local function register_port(port)
    local udp_table = DissectorTable.get("udp.port")
    if registered_port ~= nil then
        udp_table:remove(registered_port, ugbits)
    end
    udp_table:add(port, ugbits)
    registered_port = port
end

function ugbits.prefs_changed()
    if ugbits.prefs.port ~= registered_port then
        register_port(ugbits.prefs.port)
    end
end

register_port(SERVER_PORT)
