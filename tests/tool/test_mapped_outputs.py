"""Images cleaned with the kernel's outputs in memory-mapped files."""

import numpy as np
import pytest
from astropy.io import fits

from quarn import fitsfiles
from quarn.fitsfiles import FileOptions, clean_file, prepare_file

from conftest import make_mef, temp_files


@pytest.mark.parametrize("masks_as", ["extensions", "files"])
@pytest.mark.parametrize("dtype", [np.uint16, np.float64])
def test_mapped_outputs_write_the_same_files(tmp_path, monkeypatch, masks_as, dtype):
    source = make_mef(tmp_path / "in.fits", seed=22, dtype=dtype, primary_image=True)
    options = FileOptions(write_mask=True, write_saturated=True, masks_as=masks_as)
    written = {}
    for way, threshold in (("memory", fitsfiles.MAPPED_OUTPUT_BYTES), ("mapped", 0)):
        monkeypatch.setattr(fitsfiles, "MAPPED_OUTPUT_BYTES", threshold)
        directory = tmp_path / way
        directory.mkdir()
        job = prepare_file(source, str(directory / "in.fits"), options)
        assert all((task.scratch_dir is not None) == (way == "mapped") for task in job.tasks)
        summary = clean_file(source, str(directory / "in.fits"), options)
        written[way] = {}
        for path in summary.outputs:
            with fits.open(path) as hdus:
                written[way][path[len(str(directory)):]] = [
                    (hdu.header.tostring(), None if hdu.data is None else hdu.data.tobytes())
                    for hdu in hdus if not isinstance(hdu, fits.BinTableHDU)]
        assert sorted(p.name for p in directory.iterdir()) == sorted(
            p[1:] for p in written[way]), "no temporary file is left"
        assert temp_files(directory) == []
    assert len(written["mapped"]) == (1 if masks_as == "extensions" else 3)
    assert written["mapped"] == written["memory"]  # headers and data, masks included
