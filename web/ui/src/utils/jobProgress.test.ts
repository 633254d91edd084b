import { describe, expect, it } from 'vitest';
import { job } from '../testing/fixtures';
import { jobProgress, jobProgressText, jobSizeText } from './jobProgress';

describe('the activity size text', () => {
  it.each([
    [0, '0 KB'],
    [511, '0 KB'],
    [512, '1 KB'],
    [524_288, '512 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [2_621_440, '2.5 MB'],
    [1_073_741_823, '1024.0 MB'],
    [1_073_741_824, '1.0 GB'],
    [5 * 1_073_741_824 + 536_870_912, '5.5 GB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(jobSizeText(bytes)).toBe(text);
  });
});

describe('a job as the activity centre reads it', () => {
  it.each([
    ['bytes win over counts', { bytesDone: 524_288, bytesTotal: 2_621_440, currentCount: 1, totalCount: 9 }, [524_288, 2_621_440], '512 KB / 2.5 MB'],
    ['counts without bytes', { currentCount: 3, totalCount: 10 }, [3, 10], '3 / 10'],
    ['the message without totals', { message: 'Escaneando carpeta…' }, [0, 0], 'Escaneando carpeta…'],
    ['the state without a message', { state: 'queued' }, [0, 0], 'queued'],
  ])('%s', (_name, fields, [current, total], text) => {
    const record = job(fields);
    expect(jobProgress(record)).toEqual({ current, total });
    expect(jobProgressText(record)).toBe(text);
  });
});
