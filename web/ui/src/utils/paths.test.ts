import { describe, expect, it } from 'vitest';
import { folderNameOf, parentFolder, sourceRootMatcher } from './paths';

describe('folders of paths', () => {
  it.each([
    ['/Music/Rock/a.mp3', '/Music/Rock', 'Rock'],
    ['C:\\Music\\Rock\\a.mp3', 'C:\\Music\\Rock', 'Rock'],
    ['C:\\Music/mixed\\a.mp3', 'C:\\Music/mixed', 'mixed'],
    ['/a.mp3', '', ''],
    ['a.mp3', '', ''],
  ])('%s has the parent %j named %j', (path, parent, name) => {
    expect(parentFolder(path)).toBe(parent);
    expect(folderNameOf(parent)).toBe(name);
  });

  it('names a folder ending in a separator by its whole text', () => {
    expect(folderNameOf('/Music/')).toBe('/Music/');
  });
});

describe('the source root of a file', () => {
  it.each([
    [['C:/Music', 'c:/music/rock/'], 'C:\\Music\\Rock\\a.mp3', 'c:/music/rock/'],
    [['/Music/Rock'], '/music/rock/a.mp3', '/Music/Rock'],
    [['/Music/Rock'], '/Music/Rockabilly/a.mp3', null],
    [['/Music', '/Music/Rock'], '/Music/Rockabilly/a.mp3', '/Music'],
    [['/Music/Rock'], '/Music/Rock', '/Music/Rock'],
    [[], '/Music/a.mp3', null],
    [['/Other'], '/Music/a.mp3', null],
  ])('roots %j hold %s in %j', (roots, file, root) => {
    expect(sourceRootMatcher(roots)(file)).toBe(root);
  });
});
