"""Where something was seen: the position at a moment between two GNSS fixes,
and geotagged images.

- FixHistory(receiver): the recent fixes of a kx_gps receiver, read through
  its numbered ring; position_at(utc) gives the Position at that UTC time or
  None (outside the fixes, or across a gap of more than 1 s).
- interpolate(fixes, utc): the same over a list of Fix sorted by time.
- with_gps_exif(jpeg, position): JPEG bytes with EXIF GPS tags.
- write_index, write_track: the CSV index of frames, the track as GeoJSON or GPX.

Plain Python, no device module needed: an application, the recorder's
exporter and tests use the same code.
"""
from libs.kx_geotag.exif import exif_segment, gps_tags, with_gps_exif
from libs.kx_geotag.fixes import (MAX_GAP, Fix, FixHistory, Position, bracket, fix_from_fields, fix_from_record,
                                  gaps, interpolate, usable_fix, utc_from_fields)
from libs.kx_geotag.writers import (INDEX_COLUMNS, index_row, track_geojson, track_gpx, utc_text, write_atomically,
                                    write_index, write_track)

__all__ = ["MAX_GAP", "Fix", "FixHistory", "Position", "bracket", "exif_segment", "fix_from_fields",
           "fix_from_record", "gaps", "gps_tags", "index_row", "interpolate", "track_geojson", "track_gpx",
           "usable_fix", "utc_from_fields", "utc_text", "with_gps_exif", "write_atomically", "write_index",
           "write_track"]
