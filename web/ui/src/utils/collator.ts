// One collator for every text sort of the library: building an Intl.Collator
// is costly, and localeCompare builds one per call.
const collator = new Intl.Collator();

export const compareText: (a: string, b: string) => number = collator.compare;
