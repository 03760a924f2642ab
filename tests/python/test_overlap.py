"""lacosmics with arrays that share memory at an offset: the result is the
one-thread result at every thread count."""
import numpy
import pytest

import tesk_quarn

ROWS, COLUMNS = 384, 256
PIXELS = ROWS * COLUMNS


def frame_values():
    generator = numpy.random.RandomState(19)
    frame = generator.normal(200.0, 10.0, (ROWS, COLUMNS))
    frame[generator.randint(0, ROWS, 400), generator.randint(0, COLUMNS, 400)] += 3000.0
    return frame


def doubles(count):
    return numpy.zeros(count, numpy.float64)


def ints(count):
    return numpy.zeros(count, numpy.int32)


def image(memory, offset, dtype):
    """A ROWS x COLUMNS image of dtype starting `offset` elements of that
    type into the buffer `memory`."""
    return memory.view(dtype)[offset:offset + PIXELS].reshape(ROWS, COLUMNS)


def cleaned_over_data_in():
    memory = doubles(PIXELS + 1000)
    return dict(data_in=image(memory, 0, numpy.float64),
                cleaned=image(memory, 1000, numpy.float64)), [memory]


def data_in_over_cleaned():
    memory = doubles(PIXELS + 37)
    return dict(data_in=image(memory, 37, numpy.float64),
                cleaned=image(memory, 0, numpy.float64)), [memory]


def mask_over_saturated():
    memory = ints(PIXELS + 513)
    return dict(data_in=doubles(PIXELS).reshape(ROWS, COLUMNS),
                mask=image(memory, 513, numpy.int32),
                saturated=image(memory, 0, numpy.int32)), [memory]


def mask_inside_cleaned():
    memory = doubles(PIXELS)
    return dict(data_in=doubles(PIXELS).reshape(ROWS, COLUMNS),
                cleaned=image(memory, 0, numpy.float64),
                mask=image(memory, PIXELS // 2 + 3, numpy.int32)), [memory]


def saturated_inside_data_in():
    memory = doubles(PIXELS)
    return dict(data_in=image(memory, 0, numpy.float64),
                saturated=image(memory, PIXELS - 5, numpy.int32)), [memory]


CASES = [cleaned_over_data_in, data_in_over_cleaned, mask_over_saturated, mask_inside_cleaned,
         saturated_inside_data_in]


def run(case, threads, monkeypatch):
    """The bytes of every buffer after one call of `case` on `threads`."""
    monkeypatch.setenv("TESK_QUARN_THREADS", str(threads))
    arrays, memories = case()
    frame = arrays.pop("data_in")
    frame[...] = frame_values()
    result = tesk_quarn.lacosmics(frame, verbose=0, saturation_limit=2500.0, **arrays)
    return [m.tobytes() for m in memories] + [a.tobytes() for a in result]


@pytest.mark.parametrize("case", CASES, ids=[case.__name__ for case in CASES])
def test_shared_memory_gives_the_one_thread_result(monkeypatch, case):
    one_thread = run(case, 1, monkeypatch)
    for _ in range(3):
        assert run(case, 8, monkeypatch) == one_thread
