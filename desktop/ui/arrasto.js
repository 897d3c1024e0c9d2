// The chip under the cursor while files are dragged in from another computer: the first item's name
// and how many more. Read once from the address; calls nothing.
import {parseChip} from './chip.js';

const chip = parseChip(location.hash.slice(1));
document.getElementById('name').textContent = chip.name;
const count = document.getElementById('count');
if (chip.more > 0) {
  count.textContent = '+' + chip.more;
  count.hidden = false;
}
