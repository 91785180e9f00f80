/** Props a test can change after mounting, as a parent's state would. */
export function reactive<T extends object>(value: T): T {
  const props = $state(value);
  return props;
}
