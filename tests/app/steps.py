"""Suites whose tests are the steps of one road: they run in the order of their names, each from
where the one before left it, so once a step fails the ones after it are skipped."""
import unittest


class StepsInOrder(unittest.TestCase):
    """Marks its class failed when a step fails and skips the class's later steps. A suite may
    override `step_failed` to keep what the user saw."""

    failed = False

    def setUp(self):
        if type(self).failed:
            self.skipTest('an earlier step failed')
        super().setUp()

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            type(self).failed = True
            self.step_failed()
        return outcome

    def step_failed(self):
        """Called once a step has failed."""
