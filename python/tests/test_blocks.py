"""Binary blocks both ways: the block device takes and answers definite blocks."""
import struct


def test_write_binary_values(any_block):
    block, _ = any_block
    values = [i % 256 for i in range(700)]
    block.write_binary_values("DATA ", values, datatype="B")
    assert int(block.query("DATA:COUNT?")) == len(values)
    assert int(block.query("DATA:SUM?")) == sum(values) % 65536


def test_query_binary_values(any_block, needs_block_transfers):
    block, size = any_block
    block.read_termination = None
    # CR (13) and LF (10) among the bytes.
    values = block.query_binary_values("DATA?", datatype="B", container=bytes)
    assert values == bytes(i % 256 for i in range(size))


def test_write_binary_floats(block):
    # Little-endian floats whose bytes hold NUL, LF and CR.
    values = [0.5, -1.25, struct.unpack("<f", b"\n\r\x00\x00")[0]]
    payload = struct.pack("<3f", *values)
    block.write_binary_values("DATA ", values, datatype="f")
    assert int(block.query("DATA:COUNT?")) == len(payload)
    assert int(block.query("DATA:SUM?")) == sum(payload) % 65536
