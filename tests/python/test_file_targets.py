"""Writers over targets that are not plain files: a symbolic link has the file it names replaced (the link
stays), a device or a fifo is written in place so that its own errors reach the caller, and none of them is
ever replaced by a regular file. Device nodes and fifos are private ones in a temporary directory."""

import errno
import os
import re
import stat

import pytest

import lumora as lm
from _gds import mask_timestamps


def component():
    c = lm.Component("CELL")
    c.add((1, 0), lm.Rectangle((0, 0), (2, 1)))
    return c


WRITERS = {
    "write_gds": (lambda path: component().write_gds(path), mask_timestamps),
    "write_oas": (lambda path: component().write_oas(path), bytes),
    "write_layout": (lambda path: lm.write_layout(path, component()), mask_timestamps),
    "write_snp": (lambda path: lm.SMatrix([1e14], {("a", "a"): [0.5j]}).write_snp(path), bytes),
}


def expected_bytes(tmp_path, writer):
    write, normal = WRITERS[writer]
    plain = tmp_path / "plain"
    write(plain)
    data = normal(plain.read_bytes())
    plain.unlink()
    return data


def leftovers(directory, *keep):
    return sorted(p.name for p in directory.iterdir() if p.name not in keep)


@pytest.mark.parametrize("writer", WRITERS)
def test_links_keep_and_replace_the_file_they_name(tmp_path, writer):
    write, normal = WRITERS[writer]
    expected = expected_bytes(tmp_path, writer)
    target_directory = tmp_path / "real"
    target_directory.mkdir()
    target = target_directory / "file"
    target.write_bytes(b"old contents")
    link = tmp_path / "link"
    link.symlink_to(os.path.relpath(target, tmp_path))
    chained = tmp_path / "chained"
    chained.symlink_to(link)
    write(chained)
    assert chained.is_symlink() and link.is_symlink() and not target.is_symlink()
    assert normal(target.read_bytes()) == expected
    assert leftovers(tmp_path, "real") == ["chained", "link"] and leftovers(target_directory) == ["file"]

    # A link to a missing file creates that file.
    dangling = tmp_path / "dangling"
    dangling.symlink_to(target_directory / "new")
    write(dangling)
    assert dangling.is_symlink() and normal((target_directory / "new").read_bytes()) == expected


@pytest.mark.parametrize("writer", WRITERS)
def test_link_loops_are_refused(tmp_path, writer):
    write, _ = WRITERS[writer]
    loop = tmp_path / "loop"
    loop.symlink_to(tmp_path / "loop")
    with pytest.raises(RuntimeError, match=re.escape(str(loop))):
        write(loop)
    assert loop.is_symlink() and leftovers(tmp_path) == ["loop"]


@pytest.mark.parametrize("writer", WRITERS)
def test_fifos_are_written_in_place(tmp_path, writer):
    write, normal = WRITERS[writer]
    expected = expected_bytes(tmp_path, writer)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Without a reader the open fails at once instead of waiting.
    with pytest.raises(RuntimeError, match=re.escape(str(fifo))):
        write(fifo)
    # With a reader the bytes (fewer than the pipe holds) go through the fifo.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        write(fifo)
        data = b""
        while chunk := os.read(reader, 1 << 16):
            data += chunk
    finally:
        os.close(reader)
    assert normal(data) == expected
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and leftovers(tmp_path) == ["fifo"]


@pytest.mark.parametrize("writer", WRITERS)
def test_full_device_reports_the_failure(tmp_path, writer):
    write, _ = WRITERS[writer]
    device = tmp_path / "full"
    try:
        os.mknod(device, stat.S_IFCHR | 0o600, os.makedev(1, 7))  # the "full" device: writes fail with ENOSPC
        os.close(os.open(device, os.O_WRONLY))
    except OSError as error:
        pytest.skip(f"no private device node here: {error}")
    with pytest.raises(RuntimeError, match=re.escape(str(device))):
        write(device)
    assert stat.S_ISCHR(os.lstat(device).st_mode) and leftovers(tmp_path) == ["full"]


def test_full_device_message(tmp_path):
    device = tmp_path / "full"
    try:
        os.mknod(device, stat.S_IFCHR | 0o600, os.makedev(1, 7))
        os.close(os.open(device, os.O_WRONLY))
    except OSError as error:
        pytest.skip(f"no private device node here: {error}")
    with pytest.raises(RuntimeError, match=os.strerror(errno.ENOSPC)):
        component().write_gds(device)
