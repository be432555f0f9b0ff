"""The text-format reader every harness shares, on literal pages."""

import math
import unittest

from dmpfake import text_format

PAGE = r"""# HELP dmp_x_outputs Connected outputs, with a \\ and a\nsecond line.
# TYPE dmp_x_outputs gauge
dmp_x_outputs{name="HDMI-1",rotation="normal"} 1
# A comment that is neither HELP nor TYPE.
# TYPE node_cpu_seconds_total counter
node_cpu_seconds_total{cpu="0",mode="idle"} 5030.25 1700000000000

# TYPE rpc_duration_seconds summary
rpc_duration_seconds{quantile="0.5"} NaN
rpc_duration_seconds_sum 1.5e+03
rpc_duration_seconds_count 7
# TYPE http_request_size_bytes histogram
http_request_size_bytes_bucket{le="+Inf"} 3
untyped_thing -Inf
"""


class Page(unittest.TestCase):
    def test_lines_keep_their_order_with_comments_as_written(self):
        page = text_format.parse(PAGE)
        kinds = ["#" if isinstance(line, str) else line.name for line in page.lines]
        self.assertEqual(kinds, ["#", "#", "dmp_x_outputs", "#", "#", "node_cpu_seconds_total", "#",
                                 "rpc_duration_seconds", "rpc_duration_seconds_sum",
                                 "rpc_duration_seconds_count", "#", "http_request_size_bytes_bucket",
                                 "untyped_thing"])
        self.assertEqual(page.lines[3], "# A comment that is neither HELP nor TYPE.")
        self.assertEqual(len(page.samples), 7)

    def test_help_and_type(self):
        page = text_format.parse(PAGE)
        self.assertEqual(page.helps, {"dmp_x_outputs": "Connected outputs, with a \\ and a\nsecond line."})
        self.assertEqual(page.types["node_cpu_seconds_total"], "counter")
        for name, kind in (("dmp_x_outputs", "gauge"), ("rpc_duration_seconds_sum", "summary"),
                           ("rpc_duration_seconds_count", "summary"),
                           ("http_request_size_bytes_bucket", "histogram"),
                           ("node_cpu_seconds_total", "counter"), ("untyped_thing", "untyped")):
            with self.subTest(name):
                self.assertEqual(page.type_of(name), kind)

    def test_values_and_timestamps(self):
        by_series = {s.series: s for s in text_format.samples(PAGE)}
        cpu = by_series['node_cpu_seconds_total{cpu="0",mode="idle"}']
        self.assertEqual((cpu.value, cpu.timestamp), (5030.25, 1700000000000))
        self.assertEqual(cpu.labels, {"cpu": "0", "mode": "idle"})
        self.assertIsNone(by_series["rpc_duration_seconds_sum"].timestamp)
        self.assertEqual(by_series["rpc_duration_seconds_sum"].value, 1500.0)
        self.assertTrue(math.isnan(by_series['rpc_duration_seconds{quantile="0.5"}'].value))
        self.assertEqual(by_series["untyped_thing"].value, -math.inf)
        self.assertEqual(by_series['http_request_size_bytes_bucket{le="+Inf"}'].labels, {"le": "+Inf"})


class Labels(unittest.TestCase):
    def test_label_sets(self):
        # (line, series as written, labels as read)
        cases = [
            ('a{path="C:\\\\dir"} 1', 'a{path="C:\\\\dir"}', {"path": "C:\\dir"}),
            ('a{msg="say \\"hi\\""} 1', 'a{msg="say \\"hi\\""}', {"msg": 'say "hi"'}),
            ('a{msg="two\\nlines"} 1', 'a{msg="two\\nlines"}', {"msg": "two\nlines"}),
            ('a{msg="} {, = x"} 1', 'a{msg="} {, = x"}', {"msg": "} {, = x"}),
            ('a{x="1",y="2",} 3', 'a{x="1",y="2",}', {"x": "1", "y": "2"}),
            ('a{ x = "1" , y="" } 3', 'a{ x = "1" , y="" }', {"x": "1", "y": ""}),
            ("a{} 1", "a{}", {}),
            ("a:b_c 1", "a:b_c", {}),
        ]
        for line, series, labels in cases:
            with self.subTest(line):
                (sample,) = text_format.samples(line)
                self.assertEqual((sample.series, sample.labels), (series, labels))


class Refused(unittest.TestCase):
    def test_lines_that_are_no_sample(self):
        for line in ('a{x="1"}', "a", "1a 1", 'a{x="1" y="2"} 1', 'a{x=1} 1', 'a{x="1"',
                     'a{x="1",x="2"} 1', "a one", "a 1 2.5", "a 1 2 3", 'a{x="un\\"closed} 1',
                     "# TYPE a gauges", "# TYPE a"):
            with self.subTest(line), self.assertRaises(ValueError) as caught:
                text_format.parse("ok 1\n" + line + "\n")
            self.assertIn("line 2", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
